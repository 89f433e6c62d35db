#pragma once

// The program as a per-user install puts it (cmake/install.cmake): the stable path
// PREFIX/lib/tillgrove/tillgrove with the window module and the update version folders beside it, the
// command PREFIX/bin/tillgrove (a link to it), the application launcher and the program's icon in
// PREFIX/share.

#include <filesystem>
#include <optional>

#include "base/result.h"

namespace tillgrove::platform
{

// Removes the installed program whose stable path is `program`: the launcher, the icon, the command's
// link, then the program, its window module and its version folders, and then each folder of the
// install's layout (lib/tillgrove, lib, bin, share and the folders in it) that is left empty. Only what
// the install puts there is touched. None when `program` is not an installed one (a
// build run where it was built): nothing is removed. Else success, or the first of the system's errors
// (every step is tried). A running program keeps running from the files it has open.
[[nodiscard]] std::optional<base::Result<void>> remove_installed_program(std::filesystem::path const& program);

} // namespace tillgrove::platform
