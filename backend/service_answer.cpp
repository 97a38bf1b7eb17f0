/*
 * Accepts a response body only as a JSON object; the HTTP status is not checked, so an error
 * answer with an object body is returned too.
 */
#include "backend/service_answer.h"

#include <stdexcept>
#include <string>

#include "core/api_error.h"
#include "core/utf8.h"
#include "platform/http_client.h"

namespace vemto {

json service_object_answer(const HttpResponse& resp) {
  json answer = resp.parse_body();
  if (answer.is_discarded())
    throw std::runtime_error(
        with_quote("phản hồi không phải JSON (HTTP " + std::to_string(resp.status) + ")",
                   quoted_body(resp.body, resp.content_type(), 200)));
  // Valid JSON such as [] or null ends here.
  if (!answer.is_object())
    throw std::runtime_error("phản hồi không phải object JSON: " +
                             utf8_prefix(write_json(answer), 200));
  return answer;
}

}  // namespace vemto
