// Placeholder until the first piece is built.
namespace oxel {}
