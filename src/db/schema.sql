-- Base schema of the archive index. Runs on every start, so every statement is harmless when
-- its object exists already; later columns are added by the migration list in database.cpp.

CREATE TABLE IF NOT EXISTS libraries (
    id          INTEGER PRIMARY KEY,
    name        TEXT,
    slug        TEXT UNIQUE,
    root_path   TEXT,
    is_default  INTEGER DEFAULT 0,
    created_at  TEXT
);

CREATE TABLE IF NOT EXISTS sources (
    id            INTEGER PRIMARY KEY,
    source_type   TEXT,
    name          TEXT,
    root_path     TEXT,
    last_scan_at  TEXT,
    total_files   INTEGER DEFAULT 0,
    created_at    TEXT
);

CREATE TABLE IF NOT EXISTS media (
    id                  INTEGER PRIMARY KEY,
    hash                TEXT UNIQUE,
    path                TEXT,
    filename            TEXT,
    source_type         TEXT,
    retrieval_link      TEXT,
    media_type          TEXT,
    mime_type           TEXT,
    format              TEXT,
    file_size           INTEGER,
    width               INTEGER,
    height              INTEGER,
    orientation         INTEGER,
    duration_ms         INTEGER,
    dominant_color      TEXT DEFAULT '#808080',
    taken_at            TEXT,
    date_source         TEXT,
    camera_make         TEXT,
    camera_model        TEXT,
    focal_length        REAL,
    aperture            REAL,
    iso                 INTEGER,
    shutter_speed       TEXT,
    latitude            REAL,
    longitude           REAL,
    altitude            REAL,
    event_name          TEXT,
    has_thumb_s         INTEGER DEFAULT 0,
    has_thumb_m         INTEGER DEFAULT 0,
    file_mtime          REAL,
    -- Derived from the date part of taken_at as written, so they follow every update of it.
    year                INTEGER GENERATED ALWAYS AS (
                            CAST(strftime('%Y', substr(taken_at, 1, 10)) AS INTEGER)) VIRTUAL,
    day_of_year         INTEGER GENERATED ALWAYS AS (
                            CAST(strftime('%j', substr(taken_at, 1, 10)) AS INTEGER)) VIRTUAL,
    duplicate_group_id  INTEGER,
    updated_at          TEXT
);

CREATE INDEX IF NOT EXISTS idx_media_hash ON media(hash);
CREATE INDEX IF NOT EXISTS idx_media_source_path ON media(source_type, path);
CREATE INDEX IF NOT EXISTS idx_media_taken_at ON media(taken_at);
CREATE INDEX IF NOT EXISTS idx_media_year ON media(year);
CREATE INDEX IF NOT EXISTS idx_media_day_of_year ON media(day_of_year);
CREATE INDEX IF NOT EXISTS idx_media_duplicate_group ON media(duplicate_group_id);
