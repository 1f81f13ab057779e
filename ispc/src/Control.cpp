/*
 * Keeps a registry of control modules keyed by ID, owns them, and forwards updates, parameter
 * loading and saving, statistics set-up and pipeline changes to them. Modules enter through
 * registerControlModule() and are deleted when replaced or when the registry is cleared. The bulk
 * operations carry on past a failing module and report one combined failure, while the
 * single-module ones look up an ID and return that module's own result. Nothing here takes a lock,
 * so callers must serialise access.
 */
#include "ispc/Control.h"

#include "norvacommon/userlog.h"

namespace ISPC {

namespace {
constexpr const char *kTag = "ISPC_CTRL";
} // namespace

Control::~Control() { clearModules(); }

// Takes ownership on success: the module must come from new, because the registry later calls
// delete on it. A null module is refused before anything changes.
QOR_RESULT Control::registerControlModule(ControlModule *module, Pipeline *pipeline) {
    if (module == nullptr) {
        QOR_LOG_ERROR(kTag, "NULL module provided");
        return QOR_RES_FAILED;
    }
    const ControlID id = module->getModuleID();
    auto it = controlRegistry.find(id);
    if (it != controlRegistry.end() && it->second == module) {
        // Already registered: replacing it would delete the module and keep a dangling pointer.
        return QOR_RES_OK;
    }
    if (it != controlRegistry.end()) {
        QOR_LOG_WARNING(kTag, "Module with id = %d was previously registered\n", static_cast<int>(id));
        // Pointers that callers obtained earlier from getControlModule() for this ID become
        // invalid here.
        delete it->second;
        controlRegistry.erase(it);
    }
    // A module that already has the pipeline keeps one entry of it.
    module->addPipeline(pipeline);
    // The owner must already be in the module's pipeline list, so this follows addPipeline(), and
    // init() runs once both are set. With a null pipeline nothing is added and the module is
    // registered without an owner.
    module->setPipelineOwner(pipeline);
    module->init();
    controlRegistry[id] = module;
    return QOR_RES_OK;
}

// Returns null for an unknown ID. The registry keeps ownership, so the caller must not delete the
// result.
ControlModule *Control::getControlModule(ControlID id) {
    auto it = controlRegistry.find(id);
    return it != controlRegistry.end() ? it->second : nullptr;
}

// Updates the module even when it is disabled; only the bulk versions test isEnabled().
QOR_RESULT Control::runControlModule(ControlID id, const Metadata &metadata) {
    ControlModule *module = getControlModule(id);
    if (module == nullptr) {
        QOR_LOG_ERROR(kTag, "Module with id %d not found.\n", static_cast<int>(id));
        return QOR_RES_INVALID_PARAM;
    }
    return module->update(metadata);
}

// With three enabled modules of which the second fails, the third is still updated and the result
// is QOR_RES_FAILED.
QOR_RESULT Control::runControlModules(const Metadata &metadata) {
    bool failed = false;
    for (auto &entry : controlRegistry) {
        if (!entry.second->isEnabled()) {
            continue;
        }
        if (entry.second->update(metadata) != QOR_RES_OK) {
            QOR_LOG_ERROR(kTag, "Error while updating module with id %d\n", static_cast<int>(entry.first));
            failed = true;
        }
    }
    return failed ? QOR_RES_FAILED : QOR_RES_OK;
}

// Same as above, restricted to enabled modules whose update type equals updateMode; finding no
// such module counts as success.
QOR_RESULT Control::runControlModules(CtrlUpdateMode updateMode, const Metadata &metadata) {
    bool failed = false;
    for (auto &entry : controlRegistry) {
        if (!entry.second->isEnabled() || entry.second->getUpdateType() != updateMode) {
            continue;
        }
        if (entry.second->update(metadata) != QOR_RES_OK) {
            QOR_LOG_ERROR(kTag, "Failed to update module with id %d\n", static_cast<int>(entry.first));
            failed = true;
        }
    }
    return failed ? QOR_RES_FAILED : QOR_RES_OK;
}

// Disabled modules are loaded as well, so they already hold these parameters if they are enabled
// later.
QOR_RESULT Control::loadAll(const ParameterList &parameters) {
    bool failed = false;
    for (auto &entry : controlRegistry) {
        if (entry.second->load(parameters) != QOR_RES_OK) {
            QOR_LOG_ERROR(kTag, "Failed to load module with id %d\n", static_cast<int>(entry.first));
            failed = true;
        }
    }
    return failed ? QOR_RES_FAILED : QOR_RES_OK;
}

QOR_RESULT Control::loadControlModule(ControlID id, const ParameterList &parameters) {
    ControlModule *module = getControlModule(id);
    if (module == nullptr) {
        QOR_LOG_ERROR(kTag, "Module with id %d not found.\n", static_cast<int>(id));
        return QOR_RES_INVALID_PARAM;
    }
    return module->load(parameters);
}

QOR_RESULT Control::saveAll(ParameterList &parameters, ModuleBase::SaveType t) const {
    bool failed = false;
    for (const auto &entry : controlRegistry) {
        if (entry.second->save(parameters, t) != QOR_RES_OK) {
            QOR_LOG_ERROR(kTag, "Failed to save module with id %d\n", static_cast<int>(entry.first));
            failed = true;
        }
    }
    return failed ? QOR_RES_FAILED : QOR_RES_OK;
}

// Searches the registry itself because getControlModule() is not const. An unknown ID gives
// QOR_RES_FAILED here, not the QOR_RES_INVALID_PARAM of the run and load counterparts.
QOR_RESULT Control::saveControlModule(ControlID id, ParameterList &parameters, ModuleBase::SaveType t) const {
    auto it = controlRegistry.find(id);
    if (it == controlRegistry.end()) {
        QOR_LOG_ERROR(kTag, "Module with id %d not found.\n", static_cast<int>(id));
        return QOR_RES_FAILED;
    }
    return it->second->save(parameters, t);
}

QOR_RESULT Control::configureStatistics() {
    bool failed = false;
    for (auto &entry : controlRegistry) {
        // Each module is told of the capture start before its statistics are configured, disabled
        // modules included.
        entry.second->captureStarted();
        if (entry.second->configureStatistics() != QOR_RES_OK) {
            QOR_LOG_ERROR(kTag, "Failed to configure the statistics for module withid %d\n",
                          static_cast<int>(entry.first));
            failed = true;
        }
    }
    return failed ? QOR_RES_FAILED : QOR_RES_OK;
}

// A module that already holds the pipeline answers QOR_RES_ALREADY, which counts as a refusal. If
// one of three modules has it, the other two still gain it, yet the result is QOR_RES_FAILED.
QOR_RESULT Control::addPipelineToAll(Pipeline *pipeline) {
    int refused = 0;
    for (auto &entry : controlRegistry) {
        if (entry.second->addPipeline(pipeline) != QOR_RES_OK) {
            refused++;
        }
    }
    if (refused > 0) {
        QOR_LOG_ERROR(kTag, "Failed to add pipeline to %d modules\n", refused);
        return QOR_RES_FAILED;
    }
    return QOR_RES_OK;
}

// A null pipeline clears the owner everywhere. Any other must already be in each module's list, so
// addPipelineToAll() comes first; modules that accept keep the new owner even if others refuse.
QOR_RESULT Control::setPipelineOwnerToAll(Pipeline *pipeline) {
    int refused = 0;
    for (auto &entry : controlRegistry) {
        if (entry.second->setPipelineOwner(pipeline) != QOR_RES_OK) {
            refused++;
        }
    }
    if (refused > 0) {
        QOR_LOG_ERROR(kTag, "Failed to set pipeline owner to %d modules\n", refused);
        return QOR_RES_FAILED;
    }
    return QOR_RES_OK;
}

QOR_RESULT Control::clearModules() {
    for (auto &entry : controlRegistry) {
        delete entry.second;
    }
    // The entries dangle after the loop above; emptying the map stops the destructor from deleting
    // them a second time.
    controlRegistry.clear();
    return QOR_RES_OK;
}

std::ostream &Control::printAllState(std::ostream &os) const {
    os << "Controls:" << std::endl;
    for (const auto &entry : controlRegistry) {
        os << *entry.second << std::endl;
    }
    return os;
}

} // namespace ISPC
