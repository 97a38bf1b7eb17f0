// The page-call table. Each subsystem keeps its operations in its own section; only
// operations the page really calls belong here.
#include "backend/page_api.h"

#include <algorithm>

#include "backend/studio_backend.h"

namespace vemto {
namespace {

// One row per operation, and names must be unique because the lookup stops at the first match. A
// row's max_args has to cover the highest index its lambda reads plus one: delete_history_item
// reads a.get(0) and a.get(1, false), so it takes 2.
std::vector<PageOperation> build_table() {
  using B = StudioBackend;
  using A = PageArgs;
  // Job submissions, the cancel and the update download continue on threads of their own
  // and answer at once: local. Only the calls that do their network work within the call
  // wait on the service.
  constexpr CallLane S = CallLane::Snapshot, L = CallLane::Local, D = CallLane::Dialog,
                     N = CallLane::Network;
  // An argument the page leaves out reaches the member as null, unless the lambda gives another
  // default such as "" or false.
  return {
      // ---- backend ----------------------------------------------------------------
      {"get_init_state", 0, S, [](B& b, const A&) { return b.get_init_state(); }},
      {"poll_state", 0, S, [](B& b, const A&) { return b.poll_state(); }},
      {"save_config", 1, L, [](B& b, const A& a) { return b.save_config(a.get(0)); }},
      {"refresh_media_models", 0, N, [](B& b, const A&) { return b.refresh_media_models(); }},

      // ---- video ------------------------------------------------------------------
      {"preview_video_payload", 1, L,
       [](B& b, const A& a) { return b.preview_video_payload(a.get(0)); }},
      {"submit_video", 1, L, [](B& b, const A& a) { return b.submit_video(a.get(0)); }},
      {"resume_job", 2, L, [](B& b, const A& a) { return b.resume_job(a.get(0), a.get(1, "")); }},
      {"cancel_job_api", 1, L, [](B& b, const A& a) { return b.cancel_job_api(a.get(0)); }},
      {"delete_history_item", 2, L,
       [](B& b, const A& a) { return b.delete_history_item(a.get(0), truthy(a.get(1, false))); }},

      // ---- image ------------------------------------------------------------------
      {"pick_output_dir", 0, D, [](B& b, const A&) { return b.pick_output_dir(); }},
      {"pick_reference_images", 0, D, [](B& b, const A&) { return b.pick_reference_images(); }},
      {"pick_single_image", 0, D, [](B& b, const A&) { return b.pick_single_image(); }},
      {"save_file_as", 1, D, [](B& b, const A& a) { return b.save_file_as(a.get(0)); }},
      {"open_output_dir", 1, L, [](B& b, const A& a) { return b.open_output_dir(a.get(0)); }},
      {"submit_image_gen", 1, L, [](B& b, const A& a) { return b.submit_image_gen(a.get(0)); }},
      {"delete_image_item", 2, L,
       [](B& b, const A& a) { return b.delete_image_item(a.get(0), truthy(a.get(1, false))); }},

      // ---- wallet -----------------------------------------------------------------
      {"check_wallet_now", 1, N, [](B& b, const A& a) { return b.check_wallet_now(a.get(0)); }},
      {"test_api_key", 1, N, [](B& b, const A& a) { return b.test_api_key(a.get(0)); }},
      {"create_topup_qr", 3, N,
       [](B& b, const A& a) { return b.create_topup_qr(a.get(0), a.get(1, ""), a.get(2, "")); }},
      {"open_web_topup", 0, L, [](B& b, const A&) { return b.open_web_topup(); }},

      // ---- update -----------------------------------------------------------------
      {"check_update_manual", 0, N, [](B& b, const A&) { return b.check_update_manual(); }},
      {"start_auto_update", 0, L, [](B& b, const A&) { return b.start_auto_update(); }},
  };
}

}  // namespace

const std::vector<PageOperation>& page_operations() {
  // Initialised once on the first call even when several threads arrive together, and const
  // afterwards, so lookups need no lock.
  static const std::vector<PageOperation> table = build_table();
  return table;
}

namespace {

// The table's entry for `name`, or null for a name the page may not call.
const PageOperation* find_page_operation(std::string_view name) {
  const auto& t = page_operations();
  auto op =
      std::find_if(t.begin(), t.end(), [&](const PageOperation& o) { return o.name == name; });
  // The pointer leads into the static table, which is never changed, so it stays valid after the
  // return.
  return op == t.end() ? nullptr : &*op;
}

}  // namespace

bool is_page_operation(std::string_view name) {
  return find_page_operation(name) != nullptr;
}

CallLane page_call_lane(std::string_view name) {
  const PageOperation* op = find_page_operation(name);
  // An unknown name is not refused here: it still gets a lane, and call_page_operation throws when
  // the call runs.
  return op ? op->lane : CallLane::Network;
}

json call_page_operation(StudioBackend& backend, std::string_view name, const json& args) {
  const PageOperation* op = find_page_operation(name);
  if (!op) throw PageCallError("unknown operation: " + std::string(name));
  // Static, and of the same const type as args, so the choice below binds a reference without
  // copying the page's arguments.
  static const json no_args = json::array();
  const json& list = args.is_null() ? no_args : args;
  // Must come before the count: size() of a JSON object is its number of members, and of a plain
  // text 1.
  if (!list.is_array()) throw PageCallError(op->name + ": arguments must be a list");
  // Only too many are refused; missing ones fall to the defaults. create_topup_qr with one
  // argument runs with two empty texts, with four it throws "takes at most 3 arguments, got 4".
  if (list.size() > op->max_args)
    throw PageCallError(op->name + ": takes at most " + std::to_string(op->max_args) +
                        " arguments, got " + std::to_string(list.size()));
  // PageArgs only refers to the list, and get() hands out a temporary copy that dies once the
  // member returns, so work that goes on in another thread must keep its own copy.
  return op->call(backend, PageArgs(list));
}

}  // namespace vemto
