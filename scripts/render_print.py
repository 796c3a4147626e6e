"""Renders a print's STL as the README shows it: Blender's Cycles on the CPU,
the solid lit from the north-west and seen from the south-east, above.

Usage: blender --background --factory-startup --python scripts/render_print.py -- IN.stl OUT.png
"""
import math
import sys

import bpy
from mathutils import Vector

stl, png = sys.argv[sys.argv.index("--") + 1:][:2]
bpy.ops.wm.read_factory_settings(use_empty=True)
bpy.ops.import_mesh.stl(filepath=stl)
solid = bpy.context.selected_objects[0]
corners = [solid.matrix_world @ Vector(c) for c in solid.bound_box]
low = Vector([min(c[k] for c in corners) for k in range(3)])
high = Vector([max(c[k] for c in corners) for k in range(3)])
centre, size = (low + high) / 2, high - low

material = bpy.data.materials.new("print")
material.diffuse_color = (0.55, 0.45, 0.3, 1.0)
material.use_nodes = True
shader = material.node_tree.nodes["Principled BSDF"]
shader.inputs["Base Color"].default_value = (0.55, 0.45, 0.3, 1.0)
shader.inputs["Roughness"].default_value = 0.8
solid.data.materials.append(material)

scene = bpy.context.scene
world = bpy.data.worlds.new("white")
world.color = (1.0, 1.0, 1.0)
world.use_nodes = True
world.node_tree.nodes["Background"].inputs["Color"].default_value = (1.0, 1.0, 1.0, 1.0)
world.node_tree.nodes["Background"].inputs["Strength"].default_value = 0.35
scene.world = world

sun = bpy.data.objects.new("sun", bpy.data.lights.new("sun", "SUN"))
sun.data.energy = 3.5
sun.rotation_euler = (math.radians(45), 0.0, math.radians(135))  # from the north-west
scene.collection.objects.link(sun)

camera = bpy.data.objects.new("camera", bpy.data.cameras.new("camera"))
camera.data.lens = 50
reach = max(size.x, size.y)
camera.location = centre + Vector((0.15 * reach, -1.3 * reach, 1.15 * reach))
camera.rotation_euler = (centre - camera.location).to_track_quat("-Z", "Y").to_euler()
scene.collection.objects.link(camera)
scene.camera = camera

scene.render.engine = "CYCLES"
scene.cycles.device = "CPU"
scene.cycles.samples = 64
scene.cycles.use_denoising = False
scene.render.resolution_x, scene.render.resolution_y = 960, 640
# The world lights the solid; the picture's background is white.
scene.render.film_transparent = True
scene.use_nodes = True
nodes = scene.node_tree.nodes
over = nodes.new("CompositorNodeAlphaOver")
over.inputs[1].default_value = (1.0, 1.0, 1.0, 1.0)
scene.node_tree.links.new(nodes["Render Layers"].outputs["Image"], over.inputs[2])
scene.node_tree.links.new(over.outputs["Image"], nodes["Composite"].inputs["Image"])
scene.view_settings.view_transform = "Standard"
scene.render.filepath = png
bpy.ops.render.render(write_still=True)
