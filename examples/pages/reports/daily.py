'''
title: Daily report
'''
import datetime

import velmora as vl

vl.text("Daily report", tag="h2")
today = vl.text(datetime.date.today().isoformat(), tag="p")


def refresh_date():
    today.value = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")


vl.vuetify('<el-button \\@click="onserver(\'now\')">Show the time</el-button>',
           handlers={"now": refresh_date})
