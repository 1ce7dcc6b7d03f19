// PipelineValidator: the checks a route transaction must pass before a route is built. The route
// coordinator runs it on every transaction; the configuration's own construction checks are not
// trusted, because its nodes can be replaced afterwards.
#pragma once

#include <BrumeCore/PipelineValidationError.hpp>
#include <BrumeCore/Result.hpp>
#include <BrumeCore/RouteTransaction.hpp>

namespace brume::PipelineValidator {

// The first failing rule, in a fixed order: too many supported components, empty device UID, device UID
// mismatch, direction mismatch, unsupported format, too many channels, too many nodes, duplicate node,
// and (only when the pipeline is not bypassed) unsupported component. Never throws a validation
// failure and never changes the transaction.
Result<void, PipelineValidationError> validate(const RouteTransaction& transaction);

}  // namespace brume::PipelineValidator
