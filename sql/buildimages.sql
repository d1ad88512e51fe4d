-- Stored images; kept for the clients, not used by the server itself.
CREATE TABLE IF NOT EXISTS images (
  IMG_INDEX INTEGER PRIMARY KEY AUTOINCREMENT,
  IMG_NAME VARCHAR(100) DEFAULT '',
  IMG_BLOB BLOB
);
