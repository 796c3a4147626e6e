#include "progress.h"

#include <algorithm>
#include <string>
#include <unistd.h>

namespace heightmap_tools {

namespace {

constexpr auto kTick = std::chrono::milliseconds(100);
constexpr auto kQuietStart = std::chrono::seconds(1);

// One write per redraw, so that the line never appears half drawn; a failed
// write loses only the indicator.
void writeStandardError(const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (written <= 0) {
            return;
        }
        done += static_cast<std::size_t>(written);
    }
}

} // namespace

bool progressWanted(bool quiet)
{
    return !quiet && ::isatty(STDERR_FILENO) == 1;
}

ProgressLine::ProgressLine(bool enabled)
{
    if (enabled) {
        thread_ = std::thread([this] { run(); });
    }
}

ProgressLine::~ProgressLine()
{
    if (!thread_.joinable()) {
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        erase();
    }
    wake_.notify_one();
    thread_.join();
}

void ProgressLine::show(const ProgressStage& stage)
{
    const std::lock_guard lock(mutex_);
    counter_.store(0, std::memory_order_relaxed);
    total_.store(0, std::memory_order_relaxed);
    level_.store(-1, std::memory_order_relaxed);
    stage_ = &stage;
}

void ProgressLine::hide()
{
    const std::lock_guard lock(mutex_);
    stage_ = nullptr;
    erase();
}

void ProgressLine::run()
{
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, kTick, [this] { return stopping_; })) {
        if (stage_ != nullptr && std::chrono::steady_clock::now() - start_ >= kQuietStart) {
            draw();
        }
    }
}

void ProgressLine::draw()
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - start_)
                             .count();
    std::string line(1, '\r');
    line += stage_->label;
    const std::uint64_t count = counter_.load(std::memory_order_relaxed);
    const std::uint64_t total = total_.load(std::memory_order_relaxed);
    const int level = level_.load(std::memory_order_relaxed);
    if (total > 0) {
        line += ": " + std::to_string(count) + " of " + std::to_string(total);
        if (level >= 0) {
            line += ", level " + std::to_string(level);
        }
    } else if (stage_->countUnit != nullptr && count > 0) {
        line += ": ";
        line += std::to_string(count);
        line += ' ';
        line += stage_->countUnit;
    }
    line += " (";
    line += std::to_string(seconds);
    line += " s)";
    const std::size_t width = line.size() - 1;
    if (width < drawnWidth_) {
        line.append(drawnWidth_ - width, ' ');
    }
    drawnWidth_ = std::max(drawnWidth_, width);
    writeStandardError(line);
}

void ProgressLine::erase()
{
    if (drawnWidth_ > 0) {
        std::string blank(drawnWidth_ + 2, ' ');
        blank.front() = '\r';
        blank.back() = '\r';
        writeStandardError(blank);
        drawnWidth_ = 0;
    }
}

} // namespace heightmap_tools
