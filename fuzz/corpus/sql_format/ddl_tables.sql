-- Order management schema: tables, views and indexes.
-- Run with the default terminator.

CREATE TABLE sales.customer (customer_id INTEGER NOT NULL GENERATED ALWAYS AS IDENTITY (START WITH 1 INCREMENT BY 1),
  name VARCHAR(100) NOT NULL, /* legal name */ email   VARCHAR(254),
  credit_limit DECIMAL(11, 2) DEFAULT 0,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CONSTRAINT customer_pk PRIMARY KEY (customer_id));

create table sales.order_header (
    order_id bigint not null,
    customer_id integer not null references sales.customer (customer_id),
    status char(1) not null default 'N' check (status in ('N', 'S', 'C')),
    ordered_on date not null,
    primary key (order_id)
) rcdfmt orderhr;

CREATE TABLE sales.order_line (order_id BIGINT NOT NULL, line_no SMALLINT NOT NULL, item_code CHAR(15) NOT NULL, quantity DECIMAL(9, 3) NOT NULL, unit_price DECIMAL(11, 4), PRIMARY KEY (order_id, line_no), FOREIGN KEY (order_id) REFERENCES sales.order_header (order_id) ON DELETE CASCADE);

-- Temporary copy for reporting.
CREATE TABLE qtemp.open_orders AS (SELECT h.order_id, h.customer_id, SUM(l.quantity * l.unit_price) AS amount FROM sales.order_header h JOIN sales.order_line l ON l.order_id = h.order_id WHERE h.status = 'N' GROUP BY h.order_id, h.customer_id) WITH DATA;

CREATE OR REPLACE VIEW sales.customer_totals (customer_id, name, order_count, total) AS SELECT c.customer_id, c.name, COUNT(DISTINCT h.order_id), COALESCE(SUM(l.quantity*l.unit_price),0) FROM sales.customer c LEFT JOIN sales.order_header h ON h.customer_id = c.customer_id LEFT JOIN sales.order_line l ON l.order_id = h.order_id GROUP BY c.customer_id, c.name;

CREATE VIEW sales.big_customers AS
  SELECT customer_id, name FROM sales.customer_totals WHERE total > 100000
  -- only customers with a credit line
  AND customer_id IN (SELECT customer_id FROM sales.customer WHERE credit_limit > 0);

CREATE INDEX sales.order_header_ix1 ON sales.order_header (customer_id, ordered_on DESC);
CREATE UNIQUE INDEX sales.customer_email_ix
    ON sales.customer (email);

COMMENT ON TABLE sales.customer IS 'Customers of the sales system';
LABEL ON COLUMN sales.customer.name IS 'Customer name';
ALTER TABLE sales.order_line ADD COLUMN discount DECIMAL(5, 2) DEFAULT 0;
DROP VIEW sales.big_customers;
CREATE SCHEMA reporting;
GRANT SELECT ON sales.customer_totals TO PUBLIC;
