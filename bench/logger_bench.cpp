// Cost of a log call whose level is disabled (the common case on frame paths) and of one that
// reaches a sink but no output.
#include <benchmark/benchmark.h>

#include <orkabasekits/log4z.h>

static void BM_LogDisabledLevel(benchmark::State& state) {
  ILog4zManager::getInstance()->setLoggerLevel(LOG4Z_MAIN_LOGGER_ID, LOG_LEVEL_INFO);
  int i = 0;
  for (auto _ : state) LOGFMTD("<Bench> frame %d of uid %lld", ++i, 42LL);
  benchmark::DoNotOptimize(i);
}
BENCHMARK(BM_LogDisabledLevel);

static void BM_LogFormattedNoOutput(benchmark::State& state) {
  ILog4zManager* mgr = ILog4zManager::getInstance();
  mgr->setLoggerLevel(LOG4Z_MAIN_LOGGER_ID, LOG_LEVEL_DEBUG);
  mgr->setStderrEnabled(false);
  const int sink = mgr->addSink([](const LogRecordView& r) { benchmark::DoNotOptimize(r.textLen); });
  int i = 0;
  for (auto _ : state) LOGFMTD("<Bench> frame %d of uid %lld", ++i, 42LL);
  mgr->removeSink(sink);
  mgr->setStderrEnabled(true);
}
BENCHMARK(BM_LogFormattedNoOutput);

BENCHMARK_MAIN();
