// Placeholder until the program object is built.
namespace oxel::app {}
