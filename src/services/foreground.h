#pragma once

#include <string>

#include "core/data_dir.h"
#include "platform/process.h"
#include "platform/secret_store.h"

namespace tillgrove::services
{

// `run` with a name other than "supervisor" and "gate": runs the engine or the connector in the
// foreground as the supervisor would build it, with this process's standard handles, and waits for
// it. Gives the child's exit code; 2 after "Unknown service: <name>" for any other name; 1 after
// "Couldn't start <name>: <error>" when it can't be started or waited for. The child is not tied to
// this process: ending this one leaves it running.
[[nodiscard]] int run_foreground(std::string const& name,
                                 core::DataDir const& data,
                                 platform::ProcessApi& processes,
                                 platform::SecretStore& secrets);

} // namespace tillgrove::services
