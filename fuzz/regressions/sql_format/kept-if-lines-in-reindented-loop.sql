BEGIN
  lbl: LOOP
    FETCH c INTO v;
    IF v = 1 SELECT a
    FROM t;
  END LOOP lbl;
END
