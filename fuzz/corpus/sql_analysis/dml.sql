-- Nightly maintenance.
MERGE INTO sales.customer t USING (SELECT customer_id, name FROM staging.customer) s ON t.customer_id = s.customer_id
WHEN MATCHED THEN UPDATE SET t.name = s.name WHEN NOT MATCHED THEN INSERT (name) VALUES (s.name);

INSERT INTO sales.order_header (order_id, customer_id, status, ordered_on) VALUES (1001, 7, 'N', CURRENT DATE);
insert into sales.order_line (order_id,line_no,item_code,quantity,unit_price)
  select order_id, 1, 'ITEM-1', 2, 9.95 from sales.order_header where status='N';
INSERT INTO reporting.snapshot WITH s AS (SELECT customer_id, total FROM sales.customer_totals) SELECT * FROM s;

UPDATE sales.order_header SET status = 'S', ordered_on = CURRENT DATE WHERE order_id IN (SELECT order_id FROM staging.shipped) AND status = 'N';
update sales.customer c set credit_limit = (select avg(credit_limit) from sales.customer), email=lower(email) where c.credit_limit is null or c.email like '%X%';
UPDATE sales.order_line SET quantity=1,unit_price=2;

DELETE FROM sales.order_line WHERE quantity = 0;
delete   from   staging.customer;
DELETE FROM sales.order_header h
 WHERE NOT EXISTS (SELECT 1 FROM sales.order_line l WHERE l.order_id = h.order_id) -- orphans
   AND h.status = 'C';
COMMIT;
CALL reporting.refresh_totals('ALL',  CURRENT DATE,NULL);
SET SCHEMA sales;
SET PATH = sales, reporting;
