/*
 * Simulates GPUs that finish work late: each device queues closures with a global number and a due
 * time, and later calls into this code run them. The queues and the writer lists in the storages
 * change under the one gpuMutex(), so functions ending in Locked expect the caller to hold it. A
 * submit adds the timeline to the writer list of each storage it writes, and running the item
 * takes that entry away again. Copies between devices and keyed mutexes rely on those lists and
 * numbers to decide whether to wait, run work or take a snapshot.
 */
#include "gputimeline.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>

#include "profile.h"
#include "simcore.h"

#include <synchapi.h>

namespace winsim_impl {

namespace {

struct Timelines {
  std::vector<GpuTimeline*> all;  // guarded by gpuMutex()
};

Timelines& timelines() {
  static Timelines* t = new Timelines;  // devices may finish their work at exit
  return *t;
}

uint64_t& nextSeq() {  // guarded by gpuMutex(): one numbering for all devices, so "oldest" is defined
  static uint64_t seq = 0;
  return seq;
}

// Takes the profile's delay on first use; after that only setGpuDelayMs() changes it.
std::atomic<int>& delay() {
  static std::atomic<int> ms{profileGpuDelayMs()};
  return ms;
}

std::atomic<uint64_t>& cpuBytes() {
  static std::atomic<uint64_t> bytes{0};
  return bytes;
}

thread_local int t_emulatedGpuWork = 0;

// Removes a single entry, because a storage is listed once per queued write: after two submits and
// one run, one entry must remain.
void dropWriter(TextureStorage& s, const GpuTimeline* t) {
  auto it = std::find(s.gpuWriters.begin(), s.gpuWriters.end(), t);
  if (it != s.gpuWriters.end()) s.gpuWriters.erase(it);
}

}  // namespace

// Never destroyed, since timelines may still lock it while the process exits.
std::mutex& gpuMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

GpuTimeline::GpuTimeline() {
  std::lock_guard<std::mutex> lock(gpuMutex());
  timelines().all.push_back(this);
}

GpuTimeline::~GpuTimeline() {
  std::lock_guard<std::mutex> lock(gpuMutex());
  // Must come before the timeline leaves the list: running the items also takes this pointer out
  // of the storages' writer lists, where it would otherwise dangle.
  finishLocked(UINT64_MAX);
  auto& all = timelines().all;
  all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

uint64_t GpuTimeline::submit(std::function<void()> work, std::vector<std::shared_ptr<TextureStorage>> written) {
  std::lock_guard<std::mutex> lock(gpuMutex());
  const auto now = std::chrono::steady_clock::now();
  // In order on the device, whatever the delay was when earlier work went in.
  const auto due = std::max(now + std::chrono::milliseconds(delay().load()), lastDue_);
  // Example: work due at 50 ms is queued, then the delay drops to 4. A submit at 10 ms would be
  // due at 14, but is held to 50.
  lastDue_ = due;
  last_ = ++nextSeq();
  for (const auto& s : written) s->gpuWriters.push_back(this);
  queue_.push_back({last_, due, std::move(work), std::move(written)});
  if (delay().load() == 0) runDueWorkLocked();
  return last_;
}

uint64_t GpuTimeline::lastSubmitted() {
  std::lock_guard<std::mutex> lock(gpuMutex());
  return last_;
}

bool GpuTimeline::completed(uint64_t seq) {
  std::lock_guard<std::mutex> lock(gpuMutex());
  runDueWorkLocked();
  // Numbers rise along the queue, so the front decides: with 7 in front, 5 has completed and 7 has
  // not.
  return queue_.empty() || queue_.front().seq > seq;
}

bool GpuTimeline::busy() {
  std::lock_guard<std::mutex> lock(gpuMutex());
  runDueWorkLocked();
  return !queue_.empty();
}

void GpuTimeline::finish(uint64_t seq) {
  std::lock_guard<std::mutex> lock(gpuMutex());
  runDueWorkLocked();
  finishLocked(seq);
}

void GpuTimeline::finishLocked(uint64_t seq) {
  while (!queue_.empty() && queue_.front().seq <= seq) runFront();
}

void GpuTimeline::runFront() {
  // Moved out before the pop, so the item keeps its storages alive until the writer entries are
  // dropped. The work runs with gpuMutex() held and must not call anything that locks it again.
  Item item = std::move(queue_.front());
  queue_.pop_front();
  if (queue_.empty()) lastDue_ = {};  // nothing left to stay behind
  if (item.work) item.work();
  for (const auto& s : item.written) dropWriter(*s, this);
}

// Comparing fronts is enough, as neither number nor due time falls along a queue. If fronts 5 and
// 3 are both due, 3 runs first; if 3 is not due yet, 5 does not wait for it.
void runDueWorkLocked() {
  const auto now = std::chrono::steady_clock::now();
  for (;;) {
    GpuTimeline* next = nullptr;
    for (GpuTimeline* t : timelines().all) {
      if (t->queue_.empty() || t->queue_.front().due > now) continue;
      if (!next || t->queue_.front().seq < next->queue_.front().seq) next = t;
    }
    if (!next) return;
    next->runFront();
  }
}

bool foreignWritesPendingLocked(const TextureStorage& storage, const GpuTimeline* reader) {
  return std::any_of(storage.gpuWriters.begin(), storage.gpuWriters.end(),
                     [reader](const GpuTimeline* t) { return t != reader; });
}

void finishWritesToLocked(const TextureStorage& storage) {
  // Each writer's queue up to its last item that writes the storage; copied, as running shrinks it.
  while (!storage.gpuWriters.empty()) {
    auto* writer = const_cast<GpuTimeline*>(storage.gpuWriters.front());
    // Emptying the writer's queue drops its entries from the list, so each pass removes at least
    // one writer and the loop ends.
    writer->finishLocked(UINT64_MAX);
  }
}

std::shared_ptr<TextureStorage> sourceForCopy(const std::shared_ptr<TextureStorage>& source, const GpuTimeline* reader) {
  std::lock_guard<std::mutex> lock(gpuMutex());
  runDueWorkLocked();
  if (!foreignWritesPendingLocked(*source, reader)) return source;
  auto copy = std::make_shared<TextureStorage>(*source);
  // No queued item refers to the snapshot, so nothing would ever remove writer entries copied
  // along with it.
  copy->gpuWriters.clear();
  return copy;
}

bool submitPlaneWrite(GpuTimeline& gpu, const std::shared_ptr<TextureStorage>& storage, unsigned slice, int plane,
                      const uint8_t* src, unsigned srcPitch) {
  const TextureStorage& s = *storage;
  if (!src || slice >= s.desc.ArraySize || plane < 0 || plane >= planeCount(s.desc.Format)) return false;
  const size_t rowBytes = size_t(s.desc.Width) * bytesPerTexel(s.desc.Format);
  if (srcPitch < rowBytes) return false;
  const UINT rows = planeRows(s.desc, plane);
  // Packed now because the work may run after the caller has reused its buffer; the source pitch
  // ends here.
  std::vector<uint8_t> tight(rowBytes * rows);
  for (UINT y = 0; y < rows; ++y) std::memcpy(tight.data() + y * rowBytes, src + size_t(y) * srcPitch, rowBytes);
  gpu.submit(
      [storage, slice, plane, rows, rowBytes, tight = std::move(tight)] {
        TextureStorage& m = *storage;
        // The second plane follows the first one's full height: with a row pitch of 256 and a
        // height of 64 it starts 16384 bytes into the slice.
        uint8_t* base = m.bytes.data() + size_t(slice) * m.slicePitch + (plane ? size_t(m.rowPitch) * m.desc.Height : 0);
        for (UINT y = 0; y < rows; ++y) std::memcpy(base + size_t(y) * m.rowPitch, tight.data() + y * rowBytes, rowBytes);
      },
      {storage});
  return true;
}

namespace {

std::condition_variable& keyedMutexReleased() {  // with gpuMutex(): a keyed mutex was released
  static std::condition_variable* c = new std::condition_variable;
  return *c;
}

// Looks the address up without dereferencing it, as the releasing device may be gone. Its
// destructor has then already run the work.
bool timelineAliveLocked(const GpuTimeline* t) {
  const auto& all = timelines().all;
  return std::find(all.begin(), all.end(), t) != all.end();
}

}  // namespace

HRESULT Texture2D::AcquireSync(UINT64 key, DWORD milliseconds) {
  std::unique_lock<std::mutex> lock(gpuMutex());
  TextureStorage::KeyedMutex& m = storage_->keyedMutex;
  // Acquiring again through the same texture object fails at once; waiting would block on itself.
  if (m.holder == this) return DXGI_ERROR_INVALID_CALL;
  const auto free = [&] { return !m.holder && m.key == key; };
  if (!free()) {
    // The CPU waits for another device to release the mutex with this key.
    if (milliseconds == 0) return WAIT_TIMEOUT;
    // Handled apart because wait_for would treat INFINITE as a long but finite number of
    // milliseconds.
    if (milliseconds == INFINITE)
      keyedMutexReleased().wait(lock, free);
    else if (!keyedMutexReleased().wait_for(lock, std::chrono::milliseconds(milliseconds), free))
      return WAIT_TIMEOUT;
  }
  m.holder = this;
  // This device's GPU waits for the work the releasing device had queued when it let go.
  if (m.releasedBy && timelineAliveLocked(m.releasedBy))
    const_cast<GpuTimeline*>(m.releasedBy)->finishLocked(m.releaseMark);
  runDueWorkLocked();
  return S_OK;
}

HRESULT Texture2D::ReleaseSync(UINT64 key) {
  {
    std::lock_guard<std::mutex> lock(gpuMutex());
    TextureStorage::KeyedMutex& m = storage_->keyedMutex;
    if (m.holder != this) return DXGI_ERROR_INVALID_CALL;
    m.holder = nullptr;
    m.key = key;
    m.releasedBy = &state_->gpu;
    // The Locked variant is required here: lastSubmitted() would lock gpuMutex() a second time.
    m.releaseMark = state_->gpu.lastSubmittedLocked();
  }
  // One condition variable serves all textures and keys, so every waiter must wake and test its
  // own.
  keyedMutexReleased().notify_all();
  return S_OK;
}

int gpuDelayMs() { return delay().load(); }

void setGpuDelayMs(int ms) {
  delay().store(std::max(0, ms));
  // Items already queued keep their old due times, so switching to no delay has to run them here.
  if (ms <= 0) {
    std::lock_guard<std::mutex> lock(gpuMutex());
    for (GpuTimeline* t : timelines().all) t->finishLocked(UINT64_MAX);
  }
}

void finishAllGpuWork() {
  std::lock_guard<std::mutex> lock(gpuMutex());
  for (GpuTimeline* t : timelines().all) t->finishLocked(UINT64_MAX);
}

void countCpuPictureBytes(uint64_t bytes, std::atomic<uint64_t>* device) {
  // The depth belongs to the calling thread, so mappings on other threads still count.
  if (t_emulatedGpuWork != 0) return;
  cpuBytes().fetch_add(bytes);
  if (device) device->fetch_add(bytes);
}
uint64_t cpuPictureBytes() { return cpuBytes().load(); }
void resetCpuPictureBytes() { cpuBytes().store(0); }
bool inEmulatedGpuWork() { return t_emulatedGpuWork > 0; }

}  // namespace winsim_impl

// A depth, not a flag, so scopes nest: after two begins and one end the thread is still inside.
// Both calls must come from the same thread.
extern "C" void winsimBeginEmulatedGpuWork() { ++winsim_impl::t_emulatedGpuWork; }
extern "C" void winsimEndEmulatedGpuWork() { --winsim_impl::t_emulatedGpuWork; }
