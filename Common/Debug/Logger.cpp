/*
 * Collects traffic, frame and ping figures and writes them as comma-separated lines to a log file.
 * Any thread adds to the atomic packet and byte counters. frameDone counts frames and calls
 * calcPrS, which turns counter growth into rates once a window of more than 1000 clock units has
 * passed. writeMeasurementToFile gathers scene, network and resource figures, writes the header
 * before the first line, and appends one line built by formatLine. Ping serials are stored with
 * their send time in a ring, and a returning serial is matched there to set lastLatency.
 */
#include "Common/Debug/Logger.h"

#include <cstdarg>
#include <list>

#include "Common/Debug/Debug.h"
#include "Common/Debug/ResourceMonitor.h"
#include "Common/Engine/Timer.h"
#include "Common/Network/Network.h"
#include "Common/Network/WatcherManager.h"
#include "Common/Scene/SceneGraph.h"

namespace {

// The 42 column titles in the order formatLine writes its columns; formatHeader puts a comma after
// each title, the last one included.
const char* const titles[] = {
    "Timestamp      ", "TCP pkg sent CS", "TCP pkg rcvd CS", "UDP pkg sent CS", "UDP pkg rcvd CS", "TCP bw sent CS ",
    "TCP bw rcvd CS ", "UDP bw sent CS ", "UDP bw rcvd CS ", "TCP pkg sent SS", "TCP pkg rcvd SS", "UDP pkg sent SS",
    "UDP pkg rcvd SS", "TCP bw sent SS ", "TCP bw rcvd SS ", "UDP bw sent SS ", "UDP bw rcvd SS ", "TCP pkg sent   ",
    "TCP pkg rcvd   ", "UDP pkg sent   ", "UDP pkg rcvd   ", "TCP bw sent    ", "TCP bw rcvd    ", "UDP bw sent    ",
    "UDP bw rcvd    ", "Players        ", "Watchers       ", "Projectiles    ", "CPU            ", "MEMORY         ",
    "FPS            ", "Latency        ", "Position X     ", "Position Y     ", "Position Z     ", "Srv change     ",
    "Srv connect    ", "Respawn rate   ", "Num Replicas   ", "Dropped UDP Pgk", "Projectile ctrl", "Players ctrl   "};

// Fifteen spaces, written as the value of the Latency and Respawn rate columns.
const char* const blanks = "               ";

// Appends one column, with the separator before every column but the first.
void column(std::string& line, const char* format, ...) __attribute__((format(printf, 2, 3)));
void column(std::string& line, const char* format, ...) {
    char buffer[128];
    va_list args;
    va_start(args, format);
    // vsnprintf returns the length the whole text would have had, so n can reach 128 or more when
    // the buffer cut the text short.
    const int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (!line.empty())
        line += ',';
    // A negative n appends nothing, but the comma is already in place, so the columns stay
    // aligned. A truncated text of n = 200 appends 127 characters, the part before the terminator.
    if (n > 0)
        line.append(buffer, static_cast<size_t>(n) < sizeof(buffer) ? n : sizeof(buffer) - 1);
}

} // namespace

Logger* Logger::getInstance() {
    // Created on first use and never destroyed, so nothing depends on the order of teardown.
    // The initialisation is thread-safe: the I/O thread and the main thread may both make the
    // first call.
    static Logger* instance = new Logger();
    return instance;
}

Logger::Logger() : pFile(nullptr) {
    // pFile is null before this call, so resetForTesting skips fclose on first construction.
    resetForTesting();
}

void Logger::resetForTesting() {
    if (pFile)
        std::fclose(pFile);
    pFile = nullptr;
    filename.clear();
    linesWritten = 0;
    for (int i = 0; i < NUMBER_OF_MSG; ++i) {
        packagesPrS[i] = messagesPrS[i] = bandwidthPrS[i] = 0.0f;
        packages[i] = 0;
        messages[i] = 0;
        bandwidth[i] = 0;
        oldPackages[i] = oldMessages[i] = oldBandwidth[i] = 0;
    }
    // The first rate window starts at construction or reset.
    oldTime = Timer::getCurrentTime();
    lastShotTime = 0;
    lastLatency = 0;
    droppedPackages = 0;
    numberOfFramesSinceLast = 0;
    // Stays -1 until the first window closes, and is printed that way until then.
    fps = -1.0f;
    numRespawns = 0;
    timeSinceServerConnect = 0.0f;
    timeSinceServerChange = 0.0f;
    for (unsigned int i = 0; i < RING_SIZE; ++i) {
        latencySerialNum[i] = 0;
        latencyTimeStamp[i] = 0;
    }
    latencyLastInsertId = 0;
    ping_serial_counter = 0;
    gotControlOverProjectiles = 0;
    gotControlOverPlayers = 0;
}

void Logger::add_packages(uint64_t n, NetworkIndexes i) {
    packages[i] += n;
}

void Logger::add_bandwidth(uint64_t bytes, NetworkIndexes i) {
    bandwidth[i] += bytes;
}

void Logger::packageDropped(uint64_t count) {
    droppedPackages += count;
}

void Logger::gotControlOverProjectile() {
    ++gotControlOverProjectiles;
}

void Logger::gotControlOverPlayer() {
    ++gotControlOverPlayers;
}

void Logger::frameDone(float /*dt*/) {
    ++numberOfFramesSinceLast;
    calcPrS();
}

void Logger::calcPrS() {
    const uint64_t now = Timer::getCurrentTime();
    const uint64_t elapsed = now - oldTime;
    // Shorter windows return early, and frames and counters keep accumulating into the next call.
    if (elapsed <= 1000)
        return;
    // For example, elapsed 1250 with 50 frames gives factor 0.8 and fps 40; 500 new packets give a
    // rate of 400.
    const float factor = 1000.0f / static_cast<float>(elapsed);
    fps = static_cast<float>(numberOfFramesSinceLast) * factor;
    numberOfFramesSinceLast = 0;
    for (int i = 0; i < NUMBER_OF_MSG; ++i) {
        // Each atomic is read once, so the rate and the stored old value use the same snapshot
        // while the I/O thread keeps adding.
        const uint64_t p = packages[i];
        const uint64_t m = messages[i];
        const uint64_t b = bandwidth[i];
        packagesPrS[i] = static_cast<float>(p - oldPackages[i]) * factor;
        messagesPrS[i] = static_cast<float>(m - oldMessages[i]) * factor;
        bandwidthPrS[i] = static_cast<float>(b - oldBandwidth[i]) * factor;
        oldPackages[i] = p;
        oldMessages[i] = m;
        oldBandwidth[i] = b;
    }
    oldTime = now;
}

void Logger::setFileToWriteTo(std::string name) {
    filename = name;
    if (pFile)
        std::fclose(pFile);
    // Mode "a+" appends to an existing file. If fopen fails, pFile stays null and
    // writeMeasurementToFile writes nothing.
    pFile = std::fopen(filename.c_str(), "a+");
    if (!pFile)
        DebugLog(LogType::Error, "Error could not open log file\n");
}

std::string Logger::formatHeader() {
    std::string header;
    for (const char* title : titles) {
        header += title;
        header += ',';
    }
    header += '\n';
    return header;
}

std::string Logger::formatLine(const MeasurementFigures& f) {
    std::string line;
    column(line, "%15d", static_cast<int>(f.timestamp));
    const float* const rates[] = {packagesPrS, bandwidthPrS};
    // Client queue, then server queue, then their totals; packets before bytes in each group.
    for (int base = 0; base < NUMBER_OF_MSG; base += 4)
        for (const float* rate : rates)
            for (int i = 0; i < 4; ++i)
                column(line, "%15.0f", static_cast<double>(rate[base + i]));
    // Totals add the client slot i to the matching server slot i + 4.
    for (const float* rate : rates)
        for (int i = 0; i < 4; ++i)
            column(line, "%15.0f", static_cast<double>(rate[i] + rate[i + 4]));
    column(line, "%15u", f.players);
    column(line, "%15u", f.watchers);
    column(line, "%15u", f.projectiles);
    column(line, "%15d", static_cast<int>(f.cpu));
    column(line, "%15lu", f.memory);
    column(line, "%4.10f", static_cast<double>(fps));
    // Latency column.
    column(line, "%s", blanks);
    // Position X, Y and Z columns.
    for (int i = 0; i < 3; ++i)
        column(line, "%10.4f", 0.0);
    column(line, "%10.4f", static_cast<double>(timeSinceServerChange));
    column(line, "%10.4f", static_cast<double>(timeSinceServerConnect));
    // Respawn rate column.
    column(line, "%s", blanks);
    column(line, "%15u", f.replicas);
    column(line, "%15llu", static_cast<unsigned long long>(droppedPackages));
    column(line, "%15llu", static_cast<unsigned long long>(gotControlOverProjectiles));
    column(line, "%15llu", static_cast<unsigned long long>(gotControlOverPlayers));
    line += '\n';
    // These three counts restart after each line, so every line shows only what happened since the
    // previous one.
    droppedPackages = 0;
    gotControlOverProjectiles = 0;
    gotControlOverPlayers = 0;
    return line;
}

void Logger::writeMeasurementToFile() {
    if (!pFile)
        return;
    SceneGraph* scene = SceneGraph::getInstance();
    MeasurementFigures figures;
    figures.timestamp = Timer::getCurSyncedTime();
    figures.players = scene->numberOfPlayers();
    WatcherManager* watcherManager = Network::getInstance()->watcherManager;
    figures.watchers = watcherManager ? static_cast<unsigned int>(watcherManager->watchers.size()) : 0;
    TransformList* projectiles = scene->getListOfType(SceneGraphType::Projectile);
    figures.projectiles = projectiles ? static_cast<unsigned int>(projectiles->size()) : 0;
    figures.cpu = ResourceMonitor::getInstance()->GetCPUusage();
    figures.memory = ResourceMonitor::getInstance()->GetMemoryUsage();
    figures.replicas = scene->numberOfReplicas();

    // Write errors are ignored: the server runs on whatever the disk does.
    if (linesWritten == 0)
        std::fputs(formatHeader().c_str(), pFile);
    // linesWritten is cleared only by resetForTesting, so switching files with setFileToWriteTo
    // after a line was written adds no header to the new file.
    std::fputs(formatLine(figures).c_str(), pFile);
    std::fflush(pFile);
    ++linesWritten;
}

void Logger::cleanup() {
    if (!pFile)
        return;
    std::fclose(pFile);
    pFile = nullptr;
}

unsigned int Logger::getPingSerialNum() {
    // Post-increment: the first serial is 0, and the counter wraps at the unsigned maximum.
    return ping_serial_counter++;
}

void Logger::sending_latency_serial(unsigned int serial) {
    latencySerialNum[latencyLastInsertId] = serial;
    latencyTimeStamp[latencyLastInsertId] = Timer::getCurrentTime();
    // latencyLastInsertId always points at the next slot to overwrite, which is the oldest entry
    // once all 300 slots have been filled.
    latencyLastInsertId = (latencyLastInsertId + 1) % RING_SIZE;
}

void Logger::received_latency_serial(unsigned int serial) {
    // The oldest slot first, then from the newest backwards, ending on the oldest again.
    const uint32_t start = latencyLastInsertId;
    for (unsigned int k = 0; k <= RING_SIZE; ++k) {
        // With start 5, k runs through slots 5, 4, ... 0, 299, ... 6 and then 5 again, because k =
        // 300 gives k % RING_SIZE = 0.
        const uint32_t slot = (start + RING_SIZE - k % RING_SIZE) % RING_SIZE;
        if (latencySerialNum[slot] != serial)
            continue;
        // A slot with timestamp 0 was never filled, since resets zero both arrays; a match there
        // leaves lastLatency unchanged but still ends the search.
        if (latencyTimeStamp[slot] != 0)
            lastLatency = Timer::getCurrentTime() - latencyTimeStamp[slot];
        return;
    }
}
