SELECT a, b FROM t WHERE a = 1 AND b = 2;
UPDATE t SET a = 1,
    b = 2 WHERE c = 3;
