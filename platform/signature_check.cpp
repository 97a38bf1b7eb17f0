/*
 * Supplies a signature check that refuses whatever file it is given with one fixed message,
 * through a single shared instance made on the first call.
 */
#include "platform/signature_check.h"

namespace vemto {
namespace {

class UnavailableCheck final : public SignatureCheck {
 public:
  std::string verify(const std::string&) override {
    return "Không thể xác minh chữ ký số của bản cập nhật trên hệ điều hành này.";
  }
};

}  // namespace

std::shared_ptr<SignatureCheck> system_signature_check() {
  static const std::shared_ptr<SignatureCheck> check = std::make_shared<UnavailableCheck>();
  return check;
}

}  // namespace vemto
