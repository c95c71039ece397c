// SPDX-License-Identifier: MIT
#include "host/engine/source_share.h"

#include <set>
#include <string>
#include <vector>

#include "host/script/parser.h"
#include "host/signature.h"

namespace velmor::host {
namespace {

using script::Call;
using script::Expression;

// The call's arguments as a key, or false when one is not a constant.
bool ConstantKey(const Call& call, std::string& key) {
  const auto add = [&key](const Expression& value) {
    switch (value.kind) {
      case Expression::Kind::kInteger:
        key += 'i';
        key += std::to_string(value.integer);
        break;
      case Expression::Kind::kBoolean:
        key += value.boolean ? "t" : "f";
        break;
      case Expression::Kind::kString:
        key += 's';
        key += value.text;
        break;
      default:
        return false;
    }
    key += '\x1f';
    return value.methods.empty();
  };
  for (const Expression& arg : call.positional)
    if (!add(arg)) return false;
  for (const auto& named : call.named) {
    key += named.name;
    key += '=';
    if (!add(named.value)) return false;
  }
  return true;
}

ConstantCall::Value ValueOf(const Expression& value) {
  ConstantCall::Value out;
  out.isString = value.kind == Expression::Kind::kString;
  if (out.isString) out.text = value.text;
  return out;
}

ConstantCall CallOf(const Call& call) {
  ConstantCall out;
  for (const Expression& arg : call.positional) out.positional.push_back(ValueOf(arg));
  for (const auto& named : call.named) out.named.emplace_back(named.name, ValueOf(named.value));
  return out;
}

class Counter {
 public:
  explicit Counter(std::string_view function) : function_(function) {}

  void Visit(const Expression& expression) {
    // A method's first argument is the value before it: "a.mp4".VideoSource() is a call of one.
    std::vector<const Expression*> pending = {&expression};
    while (!pending.empty()) {
      const Expression& value = *pending.back();
      pending.pop_back();
      if (value.kind == Expression::Kind::kCall) Count(value.call, nullptr);
      for (std::size_t i = 0; i < value.methods.size(); ++i) {
        const Call& method = value.methods[i];
        // Only the first method's value is the expression itself; later ones take a result.
        if (i == 0)
          Count(method, &value);
        else if (SameName(method.name, function_))
          ++variable_;
        for (const Expression& arg : method.positional) pending.push_back(&arg);
        for (const auto& named : method.named) pending.push_back(&named.value);
      }
      if (value.kind == Expression::Kind::kCall) {
        for (const Expression& arg : value.call.positional) pending.push_back(&arg);
        for (const auto& named : value.call.named) pending.push_back(&named.value);
      }
    }
  }

  int Total() const { return static_cast<int>(constant_.size()) + variable_; }
  std::vector<ConstantCall> TakeCalls() { return std::move(calls_); }

 private:
  // first: the value the method is called on (its own methods aside), when the call is the
  // first method of a chain; null otherwise, or for a plain call.
  void Count(const Call& call, const Expression* first) {
    if (!SameName(call.name, function_)) return;
    std::string key;
    if (first) {
      if (first->kind == Expression::Kind::kCall) {
        ++variable_;
        return;
      }
      Call whole;
      whole.positional.push_back(*first);
      whole.positional.back().methods.clear();
      whole.positional.insert(whole.positional.end(), call.positional.begin(),
                              call.positional.end());
      whole.named = call.named;
      if (ConstantKey(whole, key)) {
        if (constant_.insert(key).second) calls_.push_back(CallOf(whole));
        return;
      }
    } else if (ConstantKey(call, key)) {
      if (constant_.insert(key).second) calls_.push_back(CallOf(call));
      return;
    }
    ++variable_;
  }

  std::string_view function_;
  std::set<std::string> constant_;
  std::vector<ConstantCall> calls_;  // one per key of constant_, in the order first seen
  int variable_ = 0;
};

}  // namespace

namespace {

// Visits every statement of script with counter; false for a script that does not parse.
bool VisitScript(std::string_view text, Counter& counter) {
  std::vector<script::Statement> statements;
  try {
    statements = script::ParseScript(text);
  } catch (...) {
    return false;
  }
  for (const script::Statement& statement : statements) counter.Visit(statement.value);
  return true;
}

}  // namespace

int CountSourceCalls(std::string_view text, std::string_view function) {
  Counter counter(function);
  return VisitScript(text, counter) ? counter.Total() : 0;
}

std::vector<ConstantCall> ConstantSourceCalls(std::string_view text, std::string_view function) {
  Counter counter(function);
  if (!VisitScript(text, counter)) return {};
  return counter.TakeCalls();
}

}  // namespace velmor::host
