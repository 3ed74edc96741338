// A mail-like corpus for the store benchmarks (100,000 messages make a store of about
// 200 MB): a vocabulary of 30,000 made-up words drawn
// with a Zipf distribution (so that mid-frequency terms match a small share of messages,
// as in real mail), subjects, senders, previews and bodies of realistic length, spread
// over a few accounts and folders. Deterministic for a given seed.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "store/db.h"

namespace store_bench {

class Corpus {
 public:
  explicit Corpus(std::uint32_t seed = 42, std::size_t vocabulary = 30000) : rng_(seed) {
    static const char* syll[] = {"ka", "lo", "mi", "ra", "te", "vu", "no", "sa", "di", "pe", "zu", "fo",
                                 "gri", "sto", "bel", "mar", "quin", "tal", "ver", "ho"};
    std::uniform_int_distribution<int> n_syll(2, 4), pick(0, 19);
    for (std::size_t i = 0; i < vocabulary; ++i) {
      std::string w;
      int n = n_syll(rng_);
      for (int k = 0; k < n; ++k) w += syll[pick(rng_)];
      w += std::to_string(i % 7);
      words_.push_back(w);
    }
    // Zipf (s = 1.0) cumulative weights.
    double total = 0;
    for (std::size_t r = 1; r <= vocabulary; ++r) {
      total += 1.0 / static_cast<double>(r);
      cdf_.push_back(total);
    }
    for (auto& c : cdf_) c /= total;
  }

  const std::string& word() {
    double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    auto it = std::lower_bound(cdf_.begin(), cdf_.end(), u);
    return words_[static_cast<std::size_t>(it - cdf_.begin())];
  }
  // The word of a given frequency rank (0 = most common).
  const std::string& ranked(std::size_t rank) const { return words_[rank]; }

  std::string text(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += word();
    }
    return s;
  }

  // Fills `db` (an opened store at the current schema) with `n` messages in one
  // transaction: accounts "acc0".."acc3" with inbox, archive and trash folders.
  void fill(store::Db& db, int n) {
    db.transaction([&] {
      for (int a = 0; a < 4; ++a) {
        const std::string acc = "acc" + std::to_string(a);
        db.run("INSERT OR IGNORE INTO accounts(id,label,address,kind) VALUES(?1,?2,?3,'quorvelle')", acc,
               "Account " + acc, acc + "@example.org");
        int pos = 0;
        for (const char* f : {"inbox", "archive", "trash"}) {
          db.run("INSERT OR IGNORE INTO folders(id,account_id,name,glyph,position) VALUES(?1,?2,?3,?4,?5)",
                 acc + ":" + f, acc, f, std::string(f) == "archive" ? "folder" : f, pos++);
        }
      }
      auto st = db.prepare(
          "INSERT INTO messages(id,account_id,folder_id,received_at,is_read,has_attachments,from_name,from_email,"
          "subject,preview,headers_json,body_plaintext) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)");
      std::uniform_int_distribution<int> acc_d(0, 3), folder_d(0, 9), read_d(0, 9), body_len(20, 120);
      for (int i = 0; i < n; ++i) {
        const std::string acc = "acc" + std::to_string(acc_d(rng_));
        int fd = folder_d(rng_);
        const char* folder = fd < 7 ? "inbox" : (fd < 9 ? "archive" : "trash");
        char ts[32];
        std::snprintf(ts, sizeof ts, "2024-%02d-%02dT%02d:%02d:00Z", 1 + (i / 9000) % 12, 1 + (i / 300) % 28,
                      (i / 60) % 24, i % 60);
        const std::string from = word();
        st.reset();
        st.bind_all("msg" + std::to_string(i), acc, acc + ":" + folder, std::string(ts), read_d(rng_) < 7 ? 1 : 0,
                    read_d(rng_) == 0 ? 1 : 0, from + " " + word(), from + "@" + word() + ".example", text(6),
                    text(20), std::string("{\"to\":[\"") + acc + "@example.org\"]}", text(body_len(rng_)));
        st.run();
      }
    });
  }

 private:
  std::mt19937 rng_;
  std::vector<std::string> words_;
  std::vector<double> cdf_;
};

}  // namespace store_bench
