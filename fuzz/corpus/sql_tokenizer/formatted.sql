SELECT
    a,
    b
FROM t
WHERE
    a = 1
    AND b = 2;
INSERT INTO t (
    a,
    b
)
VALUES
    (1, 2);
