#pragma once
// A one-line progress indicator on standard error, for a person watching a
// long conversion on a terminal: the stage, redrawn with a carriage return
// once the run has taken a second, and erased before anything else is printed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace heightmap_tools {

struct ProgressStage {
    const char* label;
    const char* countUnit; // shown with the counter when it is above 0; null: no count
};

inline constexpr ProgressStage kReading{"Reading", nullptr};
inline constexpr ProgressStage kMeshing{"Meshing", "triangles"};
inline constexpr ProgressStage kWriting{"Writing", nullptr};
// Shown as "Tiles: DONE of TOTAL, level L".
inline constexpr ProgressStage kTiling{"Tiles", nullptr};

// Whether to show progress at all: standard error is a terminal, and no
// --quiet. Scripts and tests reading a pipe or a file see no byte of it.
bool progressWanted(bool quiet);

// A background thread wakes every 100 ms and redraws the line from the stage
// and the counter; the work only stores into them. Disabled, it starts no
// thread and writes nothing.
class ProgressLine {
  public:
    explicit ProgressLine(bool enabled);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // The stage from now on; the counter starts again at 0, without a total.
    void show(const ProgressStage& stage);
    // Erases the line now, and draws none until the next show(): before a
    // message or the report.
    void hide();
    // What the work counts (for meshing, the triangles so far).
    std::atomic<std::uint64_t>& counter() { return counter_; }
    // With a total above 0, the counter is shown as "DONE of TOTAL", and
    // the level when it is 0 or more.
    std::atomic<std::uint64_t>& total() { return total_; }
    std::atomic<int>& level() { return level_; }

  private:
    void run();
    void draw();  // with mutex_ held
    void erase(); // with mutex_ held

    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::atomic<std::uint64_t> counter_{0};
    std::atomic<std::uint64_t> total_{0};
    std::atomic<int> level_{-1};
    std::mutex mutex_;
    std::condition_variable wake_;
    const ProgressStage* stage_ = nullptr; // null: nothing to show
    std::size_t drawnWidth_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace heightmap_tools
