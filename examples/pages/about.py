'''
title: About
order_name: 7
'''
import velmora as vl

vl.text("About this example", tag="h2")
vl.text("A page script runs the first time a tab opens the page; its widgets belong to that tab.",
        tag="p")


def onPageLoad():
    vl.notify("About", "The about page has loaded", type="info", duration=2000)
