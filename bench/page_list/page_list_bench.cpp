// The message list of the real app with a folder of 10,000 cached messages: the time from
// the folder click to its first rows on screen (the first show, the median and worst of five
// shows whose list the page does not hold, with the median time until the list holds every
// message, and the median and worst of four more once the page holds the folder's list), the
// list command alone (and the page's parse of an answer of its size), and the frames while
// the list scrolls from top to bottom (with each frame's page script and style and layout;
// the JSON line lists the frames over 50 ms), and the memory (PSS) of the app's processes at
// sign-in and with the folder shown against a minimal WebKitGTK page on the same display.
// Goals: first rows within 100 ms, no frame over 50 ms, memory within 1.5x the minimal page. The measuring is done in the page by page_list.mjs under the WebDriver rig (Xvfb,
// the fake service, WebKitWebDriver); this program runs it once and reports its figures.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

static void BM_PageList(benchmark::State& state) {
  nlohmann::ordered_json report;
  for (auto _ : state) {
    const std::string cmd = std::string("env QV_E2E_APP='") + QV_E2E_APP + "' QV_FAKE_SERVICE='" + QV_FAKE_SERVICE +
                            "' QV_E2E_OUT='" + QV_E2E_OUT + "' '" + QV_NODE + "' '" + QV_PAGE_LIST_SCRIPT + "'";
    FILE* out = ::popen(cmd.c_str(), "r");
    if (!out) {
      state.SkipWithError("could not start node");
      return;
    }
    // The report is the last line that holds a JSON object.
    std::string line, last;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, out)) {
      line += buf;
      if (line.back() != '\n') continue;
      if (line.front() == '{') last = line;
      line.clear();
    }
    if (::pclose(out) != 0) {
      state.SkipWithError("the page_list script failed");
      return;
    }
    report = nlohmann::ordered_json::parse(last, nullptr, false);
  }
  if (!report.is_object()) {
    state.SkipWithError("no report");
    return;
  }
  state.counters["messages"] = report["count"].get<double>();
  state.counters["cold_first_rows_ms"] = report["coldFirstRowsMs"].get<double>();
  state.counters["cold_settled_ms"] = report["coldSettledMs"].get<double>();
  state.counters["cold_first_rows_median_ms"] = report["coldFirstRowsMedianMs"].get<double>();
  state.counters["cold_first_rows_max_ms"] = report["coldFirstRowsMaxMs"].get<double>();
  state.counters["cold_whole_list_median_ms"] = report["coldWholeListMedianMs"].get<double>();
  state.counters["warm_first_rows_ms"] = report["warmFirstRowsMs"].get<double>();
  state.counters["warm_first_rows_max_ms"] = report["warmFirstRowsMaxMs"].get<double>();
  state.counters["warm_settled_ms"] = report["warmSettledMs"].get<double>();
  state.counters["list_command_ms"] = report["listCommandMs"].get<double>();
  state.counters["list_parse_ms"] = report["listParseMs"].get<double>();
  state.counters["list_answer_bytes"] = report["listAnswerBytes"].get<double>();
  const auto& s = report["scroll"];
  state.counters["scroll_frames"] = s["frames"].get<double>();
  state.counters["frame_max_ms"] = s["max"].get<double>();
  state.counters["frame_p95_ms"] = s["p95"].get<double>();
  state.counters["frames_over_50ms"] = s["over50"].get<double>();
  state.counters["frame_median_ms"] = s["median"].get<double>();
  state.counters["frame_script_p95_ms"] = s["scriptP95"].get<double>();
  state.counters["frame_layout_p95_ms"] = s["layoutP95"].get<double>();
  state.counters["frame_layout_max_ms"] = s["layoutMax"].get<double>();
  state.counters["rows_in_document"] = s["maxRows"].get<double>();
  // Memory: the app's processes (PSS, MiB) with the folder shown, against the minimal page.
  const auto& m = report["pssMiB"];
  state.counters["pss_signin_mib"] = m["atSignIn"]["total"].get<double>();
  state.counters["pss_first_shown_mib"] = m["firstShown"]["total"].get<double>();
  state.counters["pss_shown_mib"] = m["folderShown"]["total"].get<double>();
  state.counters["pss_shown_web_mib"] = m["folderShown"].value("web", 0.0);
  state.counters["pss_shown_native_mib"] = m["folderShown"].value("native", 0.0);
  state.counters["pss_bare_page_mib"] = m["barePage"]["total"].get<double>();
  state.counters["pss_ratio"] = m["ratio"].get<double>();
  state.counters["private_shown_mib"] = m["folderShown"]["private"]["total"].get<double>();
  state.counters["private_bare_page_mib"] = m["barePage"]["private"]["total"].get<double>();
  state.counters["private_ratio"] = m["privateRatio"].get<double>();
  state.counters["anon_first_shown_web_mib"] = m["firstShown"]["anonymous"].value("web", 0.0);
  state.counters["anon_shown_web_mib"] = m["folderShown"]["anonymous"].value("web", 0.0);
  state.counters["anon_bare_page_web_mib"] = m["barePage"]["anonymous"].value("web", 0.0);
}
BENCHMARK(BM_PageList)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
