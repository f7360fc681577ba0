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
    IF v_done = 1 THEN LEAVE fetch_loop; END IF;
    UPDATE sales.order_header SET status = 'C' WHERE order_id = v_id;
    SET p_closed = p_closed + 1;
  END LOOP fetch_loop;
  CLOSE c_orders;
END@

create procedure sales.grade_customers ()
language sql
begin
  for c as cur cursor for select customer_id, credit_limit from sales.customer do
    case
      when c.credit_limit > 10000 then update sales.customer set name = name where customer_id = c.customer_id;
      when c.credit_limit > 1000 then call sales.log_grade(c.customer_id, 'B');
      else call sales.log_grade(c.customer_id,'C');
    end case;
  end for;
  while (select count(*) from staging.queue) > 0 do
    delete from staging.queue where id = (select min(id) from staging.queue);
  end while;
  repeat
    set x = x + 1;
  until x >= 10 end repeat;
  if x > 5 and y < 3 then set z = 1;
  elseif x > 2 then set z = 2;
  else set z = 3;
  end if;
  case x when 1 then set y = 'one'; when 2 then set y = 'two'; else set y = 'many'; end case;
end@

CREATE FUNCTION sales.order_total (p_order BIGINT) RETURNS DECIMAL(15, 2) LANGUAGE SQL READS SQL DATA DETERMINISTIC NO EXTERNAL ACTION NOT FENCED
BEGIN ATOMIC
  DECLARE v_total DECIMAL(15, 2) DEFAULT 0;
  SET v_total = (SELECT SUM(quantity * unit_price) FROM sales.order_line WHERE order_id = p_order);
  RETURN COALESCE(v_total,0);
END@

CREATE FUNCTION sales.open_lines (p_customer INTEGER)
RETURNS TABLE (order_id BIGINT, line_no SMALLINT, amount DECIMAL(15,2))
LANGUAGE SQL READS SQL DATA
RETURN SELECT l.order_id, l.line_no, l.quantity * l.unit_price FROM sales.order_line l JOIN sales.order_header h ON h.order_id = l.order_id WHERE h.customer_id = p_customer AND h.status = 'N'@

CREATE FUNCTION sales.grade (p_limit DECIMAL(11, 2)) RETURNS CHAR(1) LANGUAGE SQL
RETURN CASE WHEN p_limit > 10000 THEN 'A' WHEN p_limit > 1000 THEN 'B' ELSE 'C' END@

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
