--#SET TERMINATOR ^
/* header */ CREATE /* kind */ OR REPLACE PROCEDURE /* name */ app.p1 ( /* no params */ )
  -- options follow
  LANGUAGE SQL -- language
  NOT /* really */ DETERMINISTIC
  BEGIN -- body
    /* first */ DECLARE x /* type */ INT DEFAULT /* zero */ 0;
    -- a loop
    lbl: WHILE x < 10 /* bound */ DO
      SET x = x + 1; -- step
      IF /* odd */ MOD(x, 2) = 1 THEN ITERATE lbl; END /* if */ IF;
    END WHILE lbl;
    RETURN; -- done
  END ^
--#SET TERMINATOR ;
SELECT /* list */ a, -- first
       b /* second */ , c
  FROM /* source */ t -- table
 WHERE -- condition
       a = 1 -- one
   AND /* two */ b = 2;
-- trailing comment
