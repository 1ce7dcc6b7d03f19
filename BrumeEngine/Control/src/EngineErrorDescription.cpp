// The user-facing texts of the error types that have one; the plain text of everything else.
#include <Control/EngineErrorDescription.hpp>

#include <Protocol/EngineProtocolError.hpp>

#include <BrumeCore/PipelinePresetError.hpp>

namespace brume {

std::string localizedDescription(const std::exception_ptr& error) {
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const EngineProtocolError& failure) {
        return failure.description();
    } catch (const PipelinePresetError& failure) {
        return failure.description();
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "The operation could not be completed.";
    }
}

}  // namespace brume
