#version 450
// A dispatch that touches nothing: the recorders bind no resources for it.
layout(local_size_x = 64) in;
void main() {
}
