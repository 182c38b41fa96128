// Placeholder until the first peer is built.
namespace oxel::peers {}
