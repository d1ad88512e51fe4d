-- Addresses that receive faxes whose caller matches a pattern.
CREATE TABLE IF NOT EXISTS pemails (
  PATTERN VARCHAR(20) NOT NULL,
  EMAIL VARCHAR(40) NOT NULL,
  PRIMARY KEY (PATTERN, EMAIL)
);
