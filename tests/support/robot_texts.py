"""The alert texts a robot's message carries: the text itself, or those merged under the line
that counts them ("3 alerts"), for each route's body."""

import json
import re

COUNT_LINE = re.compile(r"^\d+ alerts$")


def texts_of(content):
    parts = content.split("\n\n")
    return parts[1:] if len(parts) > 1 and COUNT_LINE.match(parts[0]) else [content]


def dingtalk_texts(body):
    return texts_of(json.loads(body)["text"]["content"])


def wechat_robot_texts(body):
    # The route's markdown body is not JSON (kept as callers know it); its content is a string.
    content = re.search(rb'"content": "(.*)","mentioned_list"', body, re.S).group(1)
    return texts_of(json.loads(b'"' + content + b'"'))


def feishu_texts(body):
    post = json.loads(body)["content"]["post"]["zh_cn"]
    return [element["text"] for paragraph in post["content"] for element in paragraph]
