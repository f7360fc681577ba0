-- A script with several terminators, comments everywhere and untidy spacing.
	SELECT   a,b ,c FROM t1; -- tabs before the statement
SELECT 1 FROM sysibm.sysdummy1;   SELECT 2 FROM sysibm.sysdummy1;

/* block comment
   over lines */ SELECT x /* inline */ FROM   t2   WHERE x=1 AND /* why */ y=2;

--#SET TERMINATOR !
BEGIN
  DECLARE v INT DEFAULT 0;
  SET v = v + 1;
  IF v > 0 THEN
     CALL p1(v);
  END IF;
END!
--#SET TERMINATOR ;

  -- indented statement keeps its indentation
  UPDATE t3 SET a=1 WHERE b = 2 OR c = 3;

SELECT a.col1, b.col2 FROM lib1.tab1 a, lib1/tab2 b WHERE a.k = b.k;
SELECT "Mixed Case", "select" FROM "My Table" WHERE "where" <> 'x';
SELECT a FROM t NATURAL JOIN u;
SELECT a FROM t WHERE a = (1;
SELECT 'unterminated string
