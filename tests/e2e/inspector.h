// A client of WebKit's remote inspector (WEBKIT_INSPECTOR_HTTP_SERVER), enough to read
// and drive a page of the real program: list targets, evaluate, await promises.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"

namespace vemto::e2e {

using Millis = std::chrono::milliseconds;

struct InspectorTarget {
  std::string socket_path;  // "/socket/<n>/<n>/WebPage"
  std::string url;          // the page's address as listed
};

// The targets listed by GET / of the inspector's HTTP server; empty when it does not answer.
std::vector<InspectorTarget> list_targets(int port);

// The outcome of one evaluation in the page.
struct Evaluation {
  bool ok = false;    // false: the script threw, the promise rejected, or no answer came
  json value;         // the value (by value) when ok
  std::string error;  // the exception's or rejection's description otherwise
};

class Inspector {
 public:
  ~Inspector();
  Inspector(const Inspector&) = delete;
  Inspector& operator=(const Inspector&) = delete;

  // Connects to the listed target whose address starts with url_prefix, waiting for it
  // to be listed until the deadline. Null when none came.
  static std::unique_ptr<Inspector> connect(int port, const std::string& url_prefix,
                                            Millis deadline);

  // Runs expression in the page; the result is read by value.
  Evaluation evaluate(const std::string& expression, Millis deadline = Millis(30000));
  // Runs expression, which gives a promise, and waits for it to settle.
  Evaluation evaluate_await(const std::string& expression, Millis deadline = Millis(20000));
  // Evaluates until the value equals expected, or the deadline passes; the last value.
  Evaluation wait_for(const std::string& expression, const json& expected, Millis deadline);

 private:
  Inspector();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vemto::e2e
