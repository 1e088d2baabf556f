#!/usr/bin/python3 -SE
import sys
print("fake", sys.argv)
