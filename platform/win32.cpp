// implemented in a following change
