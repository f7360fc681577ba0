/* Reporting queries.
   Each statement ends with a semicolon. */
WITH recent AS (SELECT order_id, customer_id, ordered_on FROM sales.order_header WHERE ordered_on > CURRENT DATE - 30 DAYS),
     totals (order_id, amount) AS (SELECT order_id, SUM(quantity * unit_price) FROM sales.order_line GROUP BY order_id)
SELECT r.customer_id, COUNT(*) AS orders, SUM(t.amount) AS amount
  FROM recent r INNER JOIN totals t ON t.order_id = r.order_id
 GROUP BY r.customer_id
HAVING SUM(t.amount) > 1000 AND COUNT(*) > 2
 ORDER BY amount DESC, r.customer_id
 FETCH FIRST 20 ROWS ONLY;

select c.name, o.order_id, row_number() over (partition by c.customer_id order by o.ordered_on desc) as rn,
       sum(l.quantity) over (partition by o.order_id) as qty,
       case when o.status = 'N' then 'New' when o.status = 'S' then 'Shipped' else 'Closed' end as status_text
from sales.customer c join sales.order_header o on o.customer_id = c.customer_id
  left outer join sales.order_line l on l.order_id = o.order_id and l.quantity > 0
where c.credit_limit between 100 and 5000 and (o.status = 'N' or o.status = 'S') -- open ones
order by c.name;

SELECT j.id, j.name, j.price
  FROM sales.documents d,
       JSON_TABLE(d.payload, 'lax $.items[*]' COLUMNS (id INTEGER PATH 'lax $.id', name VARCHAR(40) PATH 'lax $.name', price DECIMAL(9, 2) PATH 'lax $.price')) AS j
 WHERE d.kind = 'ORDER';

SELECT customer_id FROM sales.customer WHERE email LIKE '%@example.com'
UNION
SELECT customer_id FROM sales.order_header WHERE status = 'C'
EXCEPT SELECT customer_id FROM reporting.blocked;

SELECT * FROM sales.customer c WHERE NOT EXISTS (SELECT 1 FROM sales.order_header h WHERE h.customer_id = c.customer_id AND h.ordered_on > '2024-01-01');

SELECT a.item_code, (SELECT MAX(unit_price) FROM sales.order_line b WHERE b.item_code = a.item_code) AS max_price, DATE '2024-12-31' AS cutoff, x'C1C2' AS raw
FROM sales.order_line a WHERE a.quantity IN (1, 2, 3) OR a.unit_price <> 0;

VALUES (1, 'one'), (2, 'two');

SELECT DISTINCT item_code FROM sales.order_line ORDER BY item_code OFFSET 10 ROWS;
