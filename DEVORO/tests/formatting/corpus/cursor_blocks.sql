--#SET TERMINATOR @
-- Cursor loops and merges inside blocks, indented by hand and not always well.

CREATE OR REPLACE PROCEDURE stock.reorder (IN p_store INTEGER)
LANGUAGE SQL
MODIFIES SQL DATA
BEGIN
DECLARE v_done SMALLINT DEFAULT 0;
DECLARE v_item BIGINT;
DECLARE c_low CURSOR FOR SELECT item_id FROM stock.level WHERE store_id = p_store AND on_hand < minimum;
DECLARE CONTINUE HANDLER FOR NOT FOUND SET v_done = 1;
OPEN c_low;
read_loop: LOOP
FETCH c_low
  INTO v_item;
IF v_done = 1 THEN
LEAVE read_loop;
END IF;
            MERGE INTO stock.order_line AS o
              USING (VALUES (p_store, v_item)) AS n (store_id, item_id)
              ON o.store_id = n.store_id AND o.item_id = n.item_id
              WHEN MATCHED THEN UPDATE SET quantity = quantity + 1
              WHEN NOT MATCHED THEN INSERT (store_id, item_id, quantity) VALUES (n.store_id, n.item_id, 1);
END LOOP read_loop;
  CLOSE c_low;
END@

CREATE PROCEDURE stock.drain ()
BEGIN
    WHILE (SELECT COUNT(*) FROM stock.queue) > 0 DO
  OPEN c_queue;
      FETCH c_queue INTO v_item;
  CLOSE c_queue;
    END WHILE;
END@
