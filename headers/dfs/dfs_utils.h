#pragma once
// The DFS file records and their tables: the file record and its vocabulary,
// the paths, the actor directory tables, the global directory table and the
// payload records of DFS messages.

#include "dfs/actor_dir_file.h"
#include "dfs/dfs_error.h"
#include "dfs/dfs_packets.h"
#include "dfs/dfs_path.h"
#include "dfs/dir_row.h"
#include "dfs/dirs_file.h"
#include "dfs/file_id.h"
#include "dfs/file_link.h"
#include "dfs/file_type.h"
