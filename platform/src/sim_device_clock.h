#ifndef NORVA_SIM_DEVICE_CLOCK_H
#define NORVA_SIM_DEVICE_CLOCK_H

/*
 * The device's clock (sim_device_clock.cpp): when the capture engine makes each frame of a gasket, paced on a grid of
 * frame slots or on demand on the sensor's clock, and the device thread of each gasket that makes them then. Every
 * call is made with the platform lock held.
 */

#include <chrono>
#include <cstdint>

namespace norva_sim {

struct Capture;

/** Frames are paced (NORVA_SIM_PACED_FPS, SetPacedFrameRate), rather than made on demand. */
bool paced();
/** The paced clock now: the tests' clock while it is theirs (SetManualPacedClock), else CLOCK_MONOTONIC. */
uint64_t pacedNow();
/** Publishes the tests' clock to the readers without the lock (PacedClockNowUnlocked, PacedStampAsOf). */
void publishManualClock();
/** How long the gasket's frame in progress takes, paced: the period, or longer when the source stretches it. */
uint64_t frameLengthNs(unsigned gasket);
/** Paced, a frame of the gasket's grid begins at `startNs`: its source fixes its settings, the slot its end. */
void beginSlot(unsigned gasket, uint64_t startNs);
/** A data generator began to drive the gasket: the slot in progress lasts the generator's frame from its start. */
void sourceChanged(unsigned gasket);
/** The gasket's grid ends (no capture on it, or frames on demand). */
void endGrid(unsigned gasket);
/** Whether the gasket's slots are frames even when its source has none to take (a data generator drives it). */
bool slotsAreFrames(unsigned gasket);
/** Paced, runs the gasket's frame slots up to now: those a pending shot takes are made into frames. */
void advanceClock(unsigned gasket);
/** On demand, a shot was enqueued on the gasket: its device thread is started once, and woken. */
void demandShot(unsigned gasket);
/** The gasket's grid started or moved: its device thread is started once, and woken. */
void gridChanged(unsigned gasket);
/** After a change of rate, the grid of every gasket with a started capture goes on at the new rate. */
void restartGrids();
/** Paced, when the next frame slot of the capture's gasket comes on the steady clock; otherwise never. */
std::chrono::steady_clock::time_point pacedWake(const Capture &c);
/** The bound of a wait for a frame of the capture that began at `since`: the timeout, or the frames it may need. */
std::chrono::steady_clock::time_point frameDeadline(const Capture &c, std::chrono::steady_clock::time_point since);
/** On demand, why a wait for a frame of the capture ended at its bound without one, for the error that says so. */
const char *demandFrameMissing(const Capture &c);

} // namespace norva_sim

#endif /* NORVA_SIM_DEVICE_CLOCK_H */
