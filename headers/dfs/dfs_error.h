#pragma once
// Dfs::DfsError: the error of DFS operations that return an expected value.
// In log text a value prints as "DfsError::" and its name ("DfsError::" alone
// for a value that names none).

#include <cstdint>

#include <boost/describe/enum.hpp>

namespace Dfs {

enum class DfsError : int32_t {
    Unknown = 0,                   // a failure without a more precise code
    NotExists = 1,                 // the file or row does not exist
    NotFile = 2,                   // the path is not a file
    NotReadable = 3,               // the file cannot be read
    StorageFull = 4,               // the quota does not allow the write
    AlreadyExists = 5,             // the file exists already
    DirError = 6,                  // the directory table cannot be opened or has no matching row
    DirValueNotExists = 7,         // a stored row does not read back into a record
    DirDuplicate = 8,              // a collection or vector of that name exists already
    CollectionCreationError = 9,   // the collection could not be created
    InvalidName = 10,              // the name is not acceptable
    InvalidTemplate = 11,          // the template is not valid
    NotWritable = 12,              // the content cannot be written
    WrongTemplate = 13,            // the template does not fit
    IncorrectSecurityData = 14,    // the security parameters do not fit the mode
    IncorrectEncryption = 15,      // encryption failed
    NoOwnerActor = 16,             // no owner actor given
    NoAuthorActor = 17,            // the author is not an actor of the current profile
    MaxFileSize = 18,              // the file is larger than the allowed maximum
};
BOOST_DESCRIBE_ENUM(DfsError, Unknown, NotExists, NotFile, NotReadable, StorageFull, AlreadyExists, DirError,
                    DirValueNotExists, DirDuplicate, CollectionCreationError, InvalidName, InvalidTemplate,
                    NotWritable, WrongTemplate, IncorrectSecurityData, IncorrectEncryption, NoOwnerActor,
                    NoAuthorActor, MaxFileSize)

}  // namespace Dfs
