#pragma once

#include <memory>
#include <string>

#include "platform/secret_store.h"

namespace tillgrove::test
{

// The real credential store with every entry name prefixed, so tests that run in parallel against
// one keyring never share an entry that the code under test names itself ("engine-password").
class PrefixedSecretStore final : public platform::SecretStore
{
  public:
    PrefixedSecretStore(std::unique_ptr<platform::SecretStore> inner, std::string prefix)
        : inner_(std::move(inner))
        , prefix_(std::move(prefix))
    {
    }

    base::Result<std::optional<std::string>> find(std::string_view name) override
    {
        return inner_->find(prefix_ + std::string(name));
    }
    base::Result<void> set(std::string_view name, std::string_view value) override
    {
        return inner_->set(prefix_ + std::string(name), value);
    }
    void remove(std::string_view name) override { inner_->remove(prefix_ + std::string(name)); }

    std::string const& prefix() const { return prefix_; }

  private:
    std::unique_ptr<platform::SecretStore> inner_;
    std::string prefix_;
};

} // namespace tillgrove::test
