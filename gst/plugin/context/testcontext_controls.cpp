// Runtime settings the element applies through the main context's control loops: each reaches the control found
// under its identifier and takes effect at the control's next update after a shot.
#include "ispc/ControlAE.h"
#include "ispc/ControlAF.h"
#include "ispc/ControlAWB.h"
#include "testcontext.h"

namespace {

/** Calls the setter on the control when there is one; false otherwise. */
template <class C, class F> bool onControl(C *c, F &&set) {
    // A control the camera does not have is an ordinary case here: nothing is logged, the setter
    // is not run, and the element learns of it from the false alone.
    if (c == nullptr)
        return false;
    set(*c);
    // True means that a control was found and the setter ran on it. It says nothing about whether
    // the control accepted or clamped the value, since the results of the control's own setters
    // are not looked at.
    return true;
}

} // namespace

// Two switches are set together. The control itself is turned on even for enable = false, and the
// flag reaches the correction alone, so a call with false also turns on a control that had been
// disabled.
bool TestContext::enableAutoExposure(bool enable) {
    return onControl(control<ISPC::ControlAE>(), [enable](ISPC::ControlAE &ae) {
        ae.enableControl(true);
        ae.enableCorrection(enable);
    });
}

bool TestContext::setAeTargetBrightness(double value) {
    // Compared with the current target, not with the measured brightness: a target that happens to equal what
    // the last frame measured is still a new target.
    return onControl(control<ISPC::ControlAE>(), [value](ISPC::ControlAE &ae) {
        // The comparison is exact, without a tolerance: with a target of 0.5, setting 0.5 again
        // skips the control's setter, while 0.5001 reaches it. The method returns true in both
        // cases, as the control was found.
        if (ae.getTargetBrightness() != value)
            ae.setTargetBrightness(value);
    });
}

// Without an exposure control the answer is 0.0, which a caller cannot tell from a real target of
// 0.0. The other exposure getters below use the same stand-by value.
double TestContext::getAeTargetBrightness() const {
    const ISPC::ControlAE *ae = control<ISPC::ControlAE>();
    return ae != nullptr ? ae->getTargetBrightness() : 0.0;
}

double TestContext::getAeCurrentBrightness() const {
    const ISPC::ControlAE *ae = control<ISPC::ControlAE>();
    return ae != nullptr ? ae->getCurrentBrightness() : 0.0;
}

bool TestContext::setMinAeGain(double gain) {
    return onControl(control<ISPC::ControlAE>(), [gain](ISPC::ControlAE &ae) { ae.setMinAeGain(gain); });
}

bool TestContext::setMaxAeGain(double gain) {
    return onControl(control<ISPC::ControlAE>(), [gain](ISPC::ControlAE &ae) { ae.setMaxAeGain(gain); });
}

bool TestContext::setTargetAeGain(double gain) {
    return onControl(control<ISPC::ControlAE>(), [gain](ISPC::ControlAE &ae) { ae.setTargetAeGain(gain); });
}

// The time goes to the control in whole microseconds, without conversion or a check against the
// maximum. The order of minimum and maximum is left to the caller and the control.
bool TestContext::setMinAeExposure(unsigned microseconds) {
    return onControl(control<ISPC::ControlAE>(),
                     [microseconds](ISPC::ControlAE &ae) { ae.setMinAeExposure(microseconds); });
}

bool TestContext::setMaxAeExposure(unsigned microseconds) {
    return onControl(control<ISPC::ControlAE>(),
                     [microseconds](ISPC::ControlAE &ae) { ae.setMaxAeExposure(microseconds); });
}

// The limits come from the control itself, not from arguments, so new minimum and maximum values
// have to be set before this call if they are to count in it.
bool TestContext::holdAeWithinLimits() {
    return onControl(control<ISPC::ControlAE>(), [](ISPC::ControlAE &ae) { ae.holdSensorWithinLimits(); });
}

bool TestContext::setTargetExposureTime(unsigned microseconds) {
    return onControl(control<ISPC::ControlAE>(),
                     [microseconds](ISPC::ControlAE &ae) { ae.setTargetExposureTime(microseconds); });
}

// The switch and the frequency travel in one call, so the control gets both at once. The frequency
// is passed on even when enable is false.
bool TestContext::enableFlickerRejection(bool enable, double frequency) {
    return onControl(control<ISPC::ControlAE>(),
                     [enable, frequency](ISPC::ControlAE &ae) { ae.enableFlickerRejection(enable, frequency); });
}

double TestContext::getFlickerRejectionFrequency() const {
    const ISPC::ControlAE *ae = control<ISPC::ControlAE>();
    return ae != nullptr ? ae->getFlickerRejectionFrequency() : 0.0;
}

bool TestContext::enableAutoFlickerRejection(bool enable) {
    return onControl(control<ISPC::ControlAE>(),
                     [enable](ISPC::ControlAE &ae) { ae.enableAutoFlickerRejection(enable); });
}

bool TestContext::enableBlcAuto(bool enable) {
    return onControl(control<ISPC::ControlAE>(), [enable](ISPC::ControlAE &ae) { ae.enableBlcAuto(enable); });
}

bool TestContext::setBlcLevel(double level) {
    return onControl(control<ISPC::ControlAE>(), [level](ISPC::ControlAE &ae) { ae.setBlcLevel(level); });
}

double TestContext::getBlcLevel() const {
    const ISPC::ControlAE *ae = control<ISPC::ControlAE>();
    return ae != nullptr ? ae->getBlcLevel() : 0.0;
}

double TestContext::getAeApertureFactor() const {
    const ISPC::ControlAE *ae = control<ISPC::ControlAE>();
    return ae != nullptr ? ae->getApertureFactor() : 0.0;
}

// The result is dropped on purpose: without an exposure control the update has no receiver and is
// ignored. Capturing status by reference is enough because onControl runs the lambda before it
// returns, while the caller's object still exists.
void TestContext::updateFNumber(const ISPC::FNumberStatus &status) {
    (void)onControl(control<ISPC::ControlAE>(), [&status](ISPC::ControlAE &ae) { ae.updateFNumber(status); });
}

void TestContext::setWavelength(double wavelength) {
    (void)onControl(control<ISPC::ControlAE>(), [wavelength](ISPC::ControlAE &ae) { ae.setWavelength(wavelength); });
}

double TestContext::getAfSharpness() const {
    const ISPC::ControlAF *af = control<ISPC::ControlAF>();
    return af != nullptr ? af->getSharpness() : 0.0;
}

// The mode is unsigned, so the upper bound is the one check needed before the cast. WB_MANUAL is
// the last accepted value: 5 is cast to the enumerator as it is, while 6 or 200 becomes WB_AC
// instead of an enumerator that does not exist.
bool TestContext::setWhiteBalanceCorrectionType(unsigned mode) {
    // Any mode outside the known ones is the automatic average-colour correction.
    const ISPC::ControlAWB::Correction_Types m = mode <= ISPC::ControlAWB::WB_MANUAL
                                                     ? static_cast<ISPC::ControlAWB::Correction_Types>(mode)
                                                     : ISPC::ControlAWB::WB_AC;
    return onControl(control<ISPC::ControlAWB>(), [m](ISPC::ControlAWB &awb) { awb.setCorrectionMode(m); });
}

// Reports the mode the control holds, after the mapping done by the setter, and WB_NONE when there
// is no white-balance control.
unsigned TestContext::getWhiteBalanceCorrectionType() const {
    const ISPC::ControlAWB *awb = control<ISPC::ControlAWB>();
    return awb != nullptr ? awb->getCorrectionMode() : ISPC::ControlAWB::WB_NONE;
}

bool TestContext::setRedBalance(double value) {
    return onControl(control<ISPC::ControlAWB>(), [value](ISPC::ControlAWB &awb) { awb.setRedBalance(value); });
}

double TestContext::getRedBalance() const {
    const ISPC::ControlAWB *awb = control<ISPC::ControlAWB>();
    // A missing control reads as gain 1.0, the factor that changes nothing, and not as 0.0, which
    // as a gain would mean no red at all. The blue getter does the same.
    return awb != nullptr ? awb->getRedBalance() : 1.0;
}

bool TestContext::setBlueBalance(double value) {
    return onControl(control<ISPC::ControlAWB>(), [value](ISPC::ControlAWB &awb) { awb.setBlueBalance(value); });
}

double TestContext::getBlueBalance() const {
    const ISPC::ControlAWB *awb = control<ISPC::ControlAWB>();
    return awb != nullptr ? awb->getBlueBalance() : 1.0;
}

double TestContext::getMeasuredTemperature() const {
    const ISPC::ControlAWB *awb = control<ISPC::ControlAWB>();
    return awb != nullptr ? awb->getMeasuredTemperature() : 0.0;
}
