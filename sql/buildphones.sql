-- Scratch table of caller digits for the e-mail routing.
CREATE TABLE IF NOT EXISTS phones (
  PHONE_NUMBER VARCHAR(20) NOT NULL PRIMARY KEY
);
