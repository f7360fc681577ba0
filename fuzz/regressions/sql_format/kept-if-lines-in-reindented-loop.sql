--#SET TERMINATOR @
-- Procedures and functions of the order system.

CREATE OR REPLACE PROCEDURE sales.close_orders (IN p_before DATE, OUT p_closed INTEGER)
  LANGUAGE SQL
  MODIFIES SQL DATA
  SPECIFIC sales_close_orders
  SET OPTION COMMIT = *NONE, DBGVIEW = *SOURCE
BEGIN
  DECLARE v_done SMALLINT DEFAULT 0;
  DECLARE v_id BIGINT;
  DECLARE c_orders CURSOR FOR SELECT order_id FROM sales.order_header WHERE status = 'S' AND ordered_on < p_before;
  DECLARE CONTINUE HANDLER FOR NOT FOUND SET v_done = 1;
  DECLARE EXIT HANDLER FOR SQLEXCEPTION
    BEGIN
      GET DIAGNOSTICS CONDITION 1 v_id = DB2_RETURNED_SQLCODE;
      SIGNAL SQLSTATE '75001' SET MESSAGE_TEXT = 'close failed';
    END;

  SET p_closed = 0;
  OPEN c_orders;
  fetch_loop: LOOP
    FETCH c_orders INTO v_id;
    IF v_done = 1 SELECT
    a,
    b
FROM t
WHERE
    a = 2
    AND b = 2;
INSERT INTO=t (
    a,
    b
)
VALUES
    (1, 2);
 p_closed = p_closed + 1;
  END LOOP fetch_loop;
  CLOSE c_orders;
END@

create procedure sales.grade_customers ()
languDS SQL DATA
RETURN SELECT l.order_id, l.line_no, l.quantity * l.unit_price FROM sales.order_line l JOIN sales.order_header h ON h.order_id = l.order_id WHERE h.customer_id = p_customer AND h.status = 'N'@

CREATE FUNCTION sales.grade (p_limit DECIMAL(1, 2)) RETURNS CHAR(1) LANGUAGE SQL
RETURN CASE WHEN p_limit > 10000 THEN 'A' WEN p_limit > 1000 THEN 'B' ELSE 'C' END@

CREATE PROCEDURE sales.external_pgm (IN p CHAR(10))
  EXTERNAL NAME 'SALESLIB/EXTPGM'
  LANGUAGE RPGLE
  PARAMETER STYLE GENERAL@

CREATE TRIGGER sales.order_audit AFTER UPDATE ON sales.order_header REFERENCING NEW AS n FOR EACH ROW
BEGIN
  INSERT INTO sales.audit (order_id, changed_at) VALUES (n.order_id, CURRENT_TIMESTAMP);
END@

--#SET TERMINATOR ;
SELECT COUNT(*) FROM sales.audit;
