// Checking a downloaded release's code signature with the platform's own facility: it
// must be valid and made by the same signer as the running program. Nothing downloaded
// is ever started, attached or opened without passing it.
#pragma once

#include <memory>
#include <string>

namespace vemto {

class SignatureCheck {
 public:
  virtual ~SignatureCheck() = default;
  // "" when `path` passes; otherwise the reason it does not.
  virtual std::string verify(const std::string& path) = 0;
};

// This system's check. This system has no code-signing facility for the releases the
// studio publishes (an installer or a disk image), so every file fails it.
std::shared_ptr<SignatureCheck> system_signature_check();

}  // namespace vemto
