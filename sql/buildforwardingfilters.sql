-- Callers for which a filtered forwarding rule applies.
CREATE TABLE IF NOT EXISTS forwardingfilters (
  FN_FROMNUMBER VARCHAR(100) DEFAULT '',
  FN_INDEX INTEGER
);
CREATE INDEX IF NOT EXISTS BYRULE ON forwardingfilters (FN_INDEX);
