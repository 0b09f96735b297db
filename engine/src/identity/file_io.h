#pragma once
// File helpers of the identity files: the shared ones of the program's own files.
#include "tav_engine/common/files.h"
#include "tav_engine/common/sys_error.h"

namespace tav_engine::identity::detail {

using common::make_private_dir;
using common::move_aside;
using common::read_whole;
using common::sys_text;
using common::write_atomic;

}  // namespace tav_engine::identity::detail
