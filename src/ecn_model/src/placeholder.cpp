// Placeholder until the first type is built.
namespace oxel::ecn {}
