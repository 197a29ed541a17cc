/*
 * Tracks, per ship id, the longest time between successive updates within one measured window.
 * known() registers or revives an entry and restarts its gap. updated(), destroyed() and
 * endWindow() close gaps through closeGap() only while the window is open. startWindow() drops
 * dead entries and resets the rest. collect() reports only once the window has closed.
 */
#include "Peers/ShipView.h"

#include <algorithm>

void ShipView::closeGap(Ship& ship, Clock::time_point now) {
    // Example: since at 2 s, now at 5 s, longest 1 s gives longest 3 s.
    ship.longest = std::max(ship.longest, now - ship.since);
    ship.since = now;
    ship.counted = true;
}

ShipView::Ship& ShipView::known(uint64_t id, Clock::time_point now) {
    // try_emplace: a ship already known costs no allocation (every update of every ship comes
    // here).
    const auto entry = ships.try_emplace(id);
    Ship& ship = entry.first->second;
    // A live ship keeps its since, so repeated updates don't restart its gap.
    if (entry.second || !ship.alive) {
        // New, or described again after its destruction: its gap begins now.
        ship.alive = true;
        ship.inPlay = false;
        ship.since = now;
    }
    return ship;
}

void ShipView::toldOf(uint64_t id, Clock::time_point now) {
    if (window != Window::closed)
        known(id, now);
}

void ShipView::updated(uint64_t id, Clock::time_point now) {
    if (window == Window::closed)
        return;
    Ship& ship = known(id, now);
    // Before the window only the ship's existence is recorded; no gap or update is counted.
    if (window == Window::before)
        return;
    ship.inPlay = true;
    closeGap(ship, now);
    ++ship.updates;
}

void ShipView::destroyed(uint64_t id, Clock::time_point now) {
    const auto found = ships.find(id);
    if (window == Window::closed || found == ships.end() || !found->second.alive)
        return;
    Ship& ship = found->second;
    // A ship described in the window but never updated has no gap to close.
    if (window == Window::open && ship.inPlay)
        closeGap(ship, now);
    ship.alive = false;
    ship.throughout = false;
    ship.inPlay = false;
}

void ShipView::startWindow(Clock::time_point now) {
    if (window == Window::open)
        return;
    window = Window::open;
    // erase returns the next iterator, so the loop advances only for kept entries.
    for (auto it = ships.begin(); it != ships.end();) {
        if (!it->second.alive) {
            it = ships.erase(it);
            continue;
        }
        Ship& ship = it->second;
        ship.throughout = true;
        ship.inPlay = true;
        ship.since = now;
        ship.counted = false;
        ship.updates = 0;
        ship.longest = Clock::duration::zero();
        ++it;
    }
}

void ShipView::endWindow(Clock::time_point now) {
    if (window != Window::open)
        return;
    for (auto& entry : ships)
        if (entry.second.alive && entry.second.inPlay)
            closeGap(entry.second, now);
    window = Window::closed;
}

void ShipView::collect(std::vector<double>& longestGaps, unsigned long& neverUpdated,
                       unsigned long& describedOnly) const {
    if (window != Window::closed)
        return;
    for (const auto& entry : ships) {
        const Ship& ship = entry.second;
        if (!ship.counted) {
            ++describedOnly;
            continue;
        }
        longestGaps.push_back(std::chrono::duration<double>(ship.longest).count());
        // The bool adds 0 or 1.
        neverUpdated += ship.throughout && ship.alive && ship.updates == 0;
    }
}
