// The group driver that hands every change to the engine's group functions, unchanged, and
// returns the engine's status unchanged. It checks nothing and keeps no state, so any number
// of threads may call it at once, each with its own engine session.
#ifndef TAVO_ADAPTER_GROUP_DRIVER_ENGINE_HH
#define TAVO_ADAPTER_GROUP_DRIVER_ENGINE_HH

#include "group_driver.hh"
#include "tavo_log.hh"

namespace Tavo::Adapter {

class GroupDriverEngine final : public GroupUpdateInterface {
public:
    static bool log_enabled;

    TavoLog::TavoLogger logger;

    GroupDriverEngine();
    GroupDriverEngine(const GroupDriverEngine&) = delete;
    GroupDriverEngine& operator=(const GroupDriverEngine&) = delete;
    ~GroupDriverEngine() = default;

    TAVO_STATUS adapter_group_create(TAVO_SESSION session, Tavo_identity* group_identity,
                                     Tavo_identity* manager,
                                     identity_list* memberlist) noexcept override;
    TAVO_STATUS adapter_group_dissolve(TAVO_SESSION session, Tavo_identity* group_identity,
                                       Tavo_identity* manager) noexcept override;
    TAVO_STATUS adapter_group_invite_member(TAVO_SESSION session, Tavo_identity* group_identity,
                                            Tavo_identity* group_member) noexcept override;
    TAVO_STATUS adapter_group_remove_member(TAVO_SESSION session, Tavo_identity* group_identity,
                                            Tavo_identity* group_member) noexcept override;
    TAVO_STATUS adapter_group_join(TAVO_SESSION session, Tavo_identity* group_identity,
                                   Tavo_identity* as_member) noexcept override;

private:
    void log_called(const char* function) const noexcept;

    TavoLog::TavoLogger& m4gic_logger_n4me;
};

}  // namespace Tavo::Adapter

#endif  // TAVO_ADAPTER_GROUP_DRIVER_ENGINE_HH
