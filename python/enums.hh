// The module's enumerations: integer subclasses whose members are attributes of the type
// (rating.trusted); values without a member convert to unnamed values of the type.
#pragma once

namespace Tavo::PythonAdapter {

// Each creates its enumeration(s) in the current scope.
void def_identity_flags_enum();
void def_rating_enums();  // rating, then colorvalue
void def_sync_handshake_signal_enum();

}  // namespace Tavo::PythonAdapter
