#pragma once

// The layout of the event and rights database, read by the event processing daemon: the table,
// column and index names, their order, declared types and constraints are a file format and
// must not change.
namespace qel::QELEventSchema {

inline constexpr const char* kCreateAction =
    "CREATE TABLE IF NOT EXISTS QeAction(Id integer not null, FilePath nvarchar(256), "
    "CommandLine nvarchar(256), UserSid nvarchar(256), PolicyId GUID, ActionsAppliedUTC "
    "timestamp, EventId GUID, primary key (Id));";
inline constexpr const char* kCreateActionFileHash =
    "CREATE TABLE IF NOT EXISTS QeActionFileHash(Id integer not null, QeActionId int, "
    "AlgorithmId GUID, HashBase64 nvarchar(64), primary key (Id), foreign key (QeActionId) "
    "references QeAction(Id));";
inline constexpr const char* kCreateJustification =
    "CREATE TABLE IF NOT EXISTS QeJustification(Id integer not null, FilePath nvarchar(256), "
    "CommandLine nvarchar(256), UserSid nvarchar(256), PolicyId GUID, Justification char(4096), "
    "ActionsAppliedUTC timestamp, EventId GUID, primary key (Id));";
inline constexpr const char* kCreateJustificationFileHash =
    "CREATE TABLE IF NOT EXISTS QeJustificationFileHash(Id integer not null, QeJustificationId "
    "int, AlgorithmId GUID, HashBase64 nvarchar(64), primary key (Id), foreign key "
    "(QeJustificationId) references QeJustification(Id));";
inline constexpr const char* kCreateFiles =
    "CREATE TABLE IF NOT EXISTS QeFiles(Id INTEGER PRIMARY KEY AUTOINCREMENT, FilePath "
    "NVARCHAR(1024) UNIQUE NOT NULL, Bundle INT, Processed INT DEFAULT 0);";
inline constexpr const char* kCreateRights =
    "CREATE TABLE IF NOT EXISTS QeRights(Id INTEGER NOT NULL PRIMARY KEY, QeFileId INTEGER NOT "
    "NULL, RightName NVARCHAR(256) NOT NULL, NotGranted INT NOT NULL DEFAULT 0, FOREIGN KEY "
    "(QeFileId) REFERENCES QeFiles(Id));";
inline constexpr const char* kRightsIndexName = "idx_QeRights_QeFileId_RightName";
inline constexpr const char* kCreateRightsIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_QeRights_QeFileId_RightName ON QeRights(QeFileId, "
    "RightName);";

// The older file table had no Id column; its rows move into the current form.
inline constexpr const char* kMigrateFiles[] = {
    "CREATE TABLE QeFiles_new(Id INTEGER PRIMARY KEY AUTOINCREMENT, FilePath NVARCHAR(1024) "
    "UNIQUE NOT NULL, Bundle INT, Processed INT DEFAULT 0);",
    "INSERT INTO QeFiles_new (FilePath, Bundle, Processed) SELECT FilePath, Bundle, Processed "
    "FROM QeFiles;",
    "DROP TABLE QeFiles;",
    "ALTER TABLE QeFiles_new RENAME TO QeFiles;",
};

}  // namespace qel::QELEventSchema
