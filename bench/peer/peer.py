#!/usr/bin/env python3
"""A hand-written alternative to stelvar, as a user might write it: a plain Kafka consumer of
partition 0 of the topic that inserts each record's rows one INSERT at a time with the service's
own INSERT texts and commits once per record. It keeps no position of its own (no
consumerOffsetTable row, no group commit): it reads from --start and stops after the record
before --end, which is what the benchmark needs to time it.

    peer.py --brokers HOST:PORT --topic ReportingEvents --start 0 --end 20000 \
        --statements statements.json

The database is the one of STELVAR_TEST_MYSQL_ADDR/USER/PASSWORD ("VESKReporting", the tables
already made). statements.json holds the five INSERT texts (`ingest_bench statements`).
Debian's python3-confluent-kafka and python3-pymysql; nothing else.
"""
import argparse
import json
import os
import sys

import pymysql
from confluent_kafka import Consumer, KafkaError, TopicPartition


def rows(r):
    """(statement, values) pairs of one decoded record, in the service's order."""
    if "chunkid" in r:
        yield "chunk", (r["chunkid"], r["objectid"], r["targetname"], r["targetid"],
                        r["bucketname"], r["size"], r["usecount"], r["timestamp"],
                        int(r["isupload"]))
    elif "file_id" in r:
        for ref in r.get("chunkids") or []:
            yield "filechunk", (r["file_id"], ref["chunkid"], ref["offset"])
        yield "file", (r["file_id"], r["file_job_id"], r["jobstarttime"], r["jobendtime"],
                       r["tier_id"], r["agentname"], r["vol_name"], r["target_name"],
                       r["target_id"], r["bucket_name"], r["file_size"], r["time_stamp"],
                       int(r["is_upload"]), int(r["is_delete"]))
    elif "fileid" in r:
        yield "metadata", (r["fileid"], r["parentid"], r["name"], r["meta_job_id"],
                           int(r["isfile"]))
    elif "ID" in r:
        yield "job", (r["ID"], r["Instance"], r["ClTierID"], r["StartTime"], r["EndTime"],
                      r["Status"], r.get("ErrorDetails", ""), r.get("TriggerSource", ""),
                      r["FilesMigrated"], r["DataSize"], r["LastUpdateTime"])


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--brokers", required=True)
    p.add_argument("--topic", default="ReportingEvents")
    p.add_argument("--start", type=int, required=True)
    p.add_argument("--end", type=int, required=True)
    p.add_argument("--statements", required=True)
    a = p.parse_args()

    with open(a.statements, encoding="utf-8") as f:
        # The service's texts take "?"; the driver's placeholder is "%s".
        sql = {k: v.replace("?", "%s") for k, v in json.load(f).items()}

    host, _, port = os.environ["STELVAR_TEST_MYSQL_ADDR"].rpartition(":")
    db = pymysql.connect(host=host, port=int(port), user=os.environ["STELVAR_TEST_MYSQL_USER"],
                         password=os.environ["STELVAR_TEST_MYSQL_PASSWORD"],
                         database="VESKReporting", charset="utf8mb4", autocommit=False)
    cur = db.cursor()

    consumer = Consumer({"bootstrap.servers": a.brokers, "group.id": "stelvar-peer",
                         "enable.auto.commit": False, "auto.offset.reset": "earliest"})
    consumer.assign([TopicPartition(a.topic, 0, a.start)])
    offset = a.start
    while offset < a.end:
        msg = consumer.poll(1.0)
        if msg is None:
            continue
        if msg.error():
            if msg.error().code() == KafkaError._PARTITION_EOF:
                continue
            sys.exit(f"peer: {msg.error()}")
        offset = msg.offset() + 1
        try:
            record = json.loads(msg.value())
        except ValueError:
            continue
        for name, values in rows(record):
            cur.execute(sql[name], values)
        db.commit()
    consumer.close()
    db.close()


if __name__ == "__main__":
    main()
