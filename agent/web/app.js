// Panel behaviour.
