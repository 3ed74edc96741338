/*
 * Keeps a per-thread list of nested deadlines, of which the earliest governs. A `DeadlineScope`
 * adds its entry for its lifetime; blocking code asks `poll_timeout_ms` how long it may wait and
 * `check_deadline` whether to give up. Scopes on one thread don't affect another, but the time
 * scale is shared by all.
 */
#include "mailstream/limits.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace mailstream {
namespace {

std::atomic<double> g_scale{1.0};
std::atomic<std::uint64_t> g_next_scope{1};

struct Entry {
  std::uint64_t id;
  std::chrono::steady_clock::time_point at;
};
thread_local std::vector<Entry> t_scopes;

const Entry* earliest() {
  const Entry* best = nullptr;
  // The strict comparison lets the outer scope win a tie, since it was added first.
  for (const auto& e : t_scopes)
    if (!best || e.at < best->at) best = &e;
  return best;
}

}  // namespace

// Zero, negative and NaN scales fall back to 1.
void set_time_scale(double scale) { g_scale.store(scale > 0 ? scale : 1.0); }
double time_scale() { return g_scale.load(); }

DeadlineScope::DeadlineScope(std::chrono::seconds limit) : id_(g_next_scope.fetch_add(1)) {
  // The scale is applied once, on entry: 30 s at scale 0.5 gives a deadline 15 s ahead, and later
  // scale changes don't move it.
  const auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(limit.count()) * time_scale()));
  t_scopes.push_back({id_, std::chrono::steady_clock::now() + span});
}

DeadlineScope::~DeadlineScope() {
  auto it = std::find_if(t_scopes.begin(), t_scopes.end(), [&](const Entry& e) { return e.id == id_; });
  if (it != t_scopes.end()) t_scopes.erase(it);
}

std::optional<std::chrono::steady_clock::time_point> current_deadline() {
  const Entry* e = earliest();
  if (!e) return std::nullopt;
  return e->at;
}

void check_deadline() {
  const Entry* e = earliest();
  // The id tells which scope ran out, so nested scopes can be told apart.
  if (e && std::chrono::steady_clock::now() >= e->at) throw DeadlinePassed{e->id};
}

int poll_timeout_ms() {
  const Entry* e = earliest();
  if (!e) return -1;
  const auto left = e->at - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Rounding up turns 0.3 ms into 1; rounding down would give 0 and make a polling loop spin until
  // the deadline.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

util::Error timed_out(std::string_view label, std::chrono::seconds limit) {
  return util::Error(util::ErrorKind::TimedOut, std::string(label) + " timed out after " + std::to_string(limit.count()) + "s");
}

}  // namespace mailstream
