<?xml version="1.0" encoding="utf-8"?>
<!-- The console pages for a browser that opens a handler's address
     directly and applies this style sheet to its answer. Values are copied
     as text; the result block's JSON is read by a short script that writes
     it as text as well. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="utf-8" indent="no"/>

  <xsl:variable name="audio" select="'filterIndex=0&amp;filter=*.mp2&amp;filter=*.mp3&amp;filter=*.wav&amp;filter=*.wma&amp;filter=*.aiff&amp;filter=*.m4a&amp;filter=*.mp4&amp;filter=*.m4p&amp;filter=*.aac&amp;filter=*.mid'"/>

  <xsl:template match="/">
    <html>
      <head>
        <meta charset="utf-8"/>
        <title>Content delivery console</title>
        <link rel="stylesheet" href="css/console.css"/>
        <xsl:if test="xml/redirect/location">
          <meta http-equiv="refresh" content="0; url={xml/redirect/location}"/>
        </xsl:if>
      </head>
      <body>
        <header>
          <h1>Content delivery console</h1>
          <nav>
            <a href="xmlout_cgi?{$audio}&amp;sort=title&amp;order=up">Content</a>
            <a href="xaccount_cgi">Accounts</a>
            <a href="xconfig_cgi?cmd=get">Settings</a>
            <a href="xlogs_cgi">Log</a>
          </nav>
        </header>
        <main id="page">
          <xsl:apply-templates select="xml/*[not(self::success or self::error)]"/>
        </main>
      </body>
    </html>
  </xsl:template>

  <!-- Content listing -->
  <xsl:template match="content">
    <xsl:variable name="filters" select="substring(options/filterString, 2)"/>
    <xsl:variable name="base">
      <xsl:text>xmlout_cgi?</xsl:text>
      <xsl:choose>
        <xsl:when test="$filters"><xsl:value-of select="$filters"/></xsl:when>
        <xsl:otherwise><xsl:value-of select="$audio"/></xsl:otherwise>
      </xsl:choose>
    </xsl:variable>
    <xsl:variable name="sort" select="options/sort"/>
    <xsl:variable name="order" select="options/order"/>
    <h2>Content</h2>
    <form class="toolbar" action="xmlout_cgi" method="get">
      <input type="hidden" name="sort" value="{$sort}"/>
      <input type="hidden" name="order" value="{$order}"/>
      <label>Search <input type="search" name="contains" value="{options/phrase}"/></label>
      <button type="submit">Search</button>
      <a href="xmlout_cgi?{$audio}&amp;sort=title&amp;order=up">Audio files</a>
      <a href="xmlout_cgi?filterIndex=5&amp;sort=title&amp;order=up">All files</a>
    </form>
    <p class="summary"><xsl:value-of select="count(files/file)"/> files</p>
    <table class="listing">
      <thead>
        <tr>
          <th></th>
          <xsl:call-template name="sort-head"><xsl:with-param name="key" select="'title'"/><xsl:with-param name="label" select="'Title'"/><xsl:with-param name="base" select="$base"/></xsl:call-template>
          <xsl:call-template name="sort-head"><xsl:with-param name="key" select="'isci'"/><xsl:with-param name="label" select="'ISCI'"/><xsl:with-param name="base" select="$base"/></xsl:call-template>
          <xsl:call-template name="sort-head"><xsl:with-param name="key" select="'size'"/><xsl:with-param name="label" select="'Size'"/><xsl:with-param name="base" select="$base"/></xsl:call-template>
          <xsl:call-template name="sort-head"><xsl:with-param name="key" select="'length'"/><xsl:with-param name="label" select="'Length'"/><xsl:with-param name="base" select="$base"/></xsl:call-template>
          <xsl:call-template name="sort-head"><xsl:with-param name="key" select="'due'"/><xsl:with-param name="label" select="'Due'"/><xsl:with-param name="base" select="$base"/></xsl:call-template>
          <xsl:call-template name="sort-head"><xsl:with-param name="key" select="'expire'"/><xsl:with-param name="label" select="'Expires'"/><xsl:with-param name="base" select="$base"/></xsl:call-template>
          <xsl:call-template name="sort-head"><xsl:with-param name="key" select="'network'"/><xsl:with-param name="label" select="'Network'"/><xsl:with-param name="base" select="$base"/></xsl:call-template>
          <xsl:call-template name="sort-head"><xsl:with-param name="key" select="'downloadtime'"/><xsl:with-param name="label" select="'Downloaded'"/><xsl:with-param name="base" select="$base"/></xsl:call-template>
          <th>Play</th>
        </tr>
      </thead>
      <tbody>
        <xsl:for-each select="files/file">
          <tr class="file">
            <td><xsl:if test="icon"><img src="images/{icon}" alt="" width="16" height="16"/></xsl:if></td>
            <td class="title"><xsl:value-of select="title"/></td>
            <td class="isci"><xsl:value-of select="isci"/></td>
            <td class="num size"><xsl:value-of select="size"/> KB</td>
            <td class="num length">
              <xsl:if test="secs">
                <xsl:value-of select="floor(secs div 60)"/>:<xsl:value-of select="format-number(secs mod 60, '00')"/>
              </xsl:if>
            </td>
            <td class="date"><xsl:value-of select="due"/></td>
            <td class="date"><xsl:value-of select="expire"/></td>
            <td><xsl:value-of select="network"/></td>
            <td class="date"><xsl:value-of select="downloadtime"/></td>
            <td><audio controls="controls" preload="none" src="content/{key}/{fname}"></audio></td>
          </tr>
        </xsl:for-each>
      </tbody>
    </table>
  </xsl:template>

  <xsl:template name="sort-head">
    <xsl:param name="key"/>
    <xsl:param name="label"/>
    <xsl:param name="base"/>
    <xsl:variable name="current" select="/xml/content/options/sort = $key"/>
    <xsl:variable name="up" select="/xml/content/options/order = 'up'"/>
    <th>
      <a href="{$base}&amp;sort={$key}&amp;order={substring('downup', 1 + 4 * number(not($current and $up)), 4 - 2 * number(not($current and $up)))}">
        <xsl:value-of select="$label"/>
        <xsl:if test="$current"><xsl:choose><xsl:when test="$up"> ▲</xsl:when><xsl:otherwise> ▼</xsl:otherwise></xsl:choose></xsl:if>
      </a>
    </th>
  </xsl:template>

  <!-- First visit with accounts present: on to the content listing. -->
  <xsl:template match="redirect">
    <p>Opening the <a href="{location}">content listing</a>…</p>
  </xsl:template>

  <!-- Accounts -->
  <xsl:template match="accounts">
    <h2>Accounts</h2>
    <xsl:apply-templates select="../success | ../error"/>
    <div class="toolbar"><a href="xaccount_cgi?cmd=forceload">Download now</a></div>
    <table class="listing">
      <thead>
        <tr><th>Serial number</th><th>Network</th><th>Activation code</th><th>Servers</th><th>Content folder</th>
          <th>Registered</th><th>Last download</th><th>Files</th><th>Next download</th><th></th></tr>
      </thead>
      <tbody>
        <xsl:for-each select="account">
          <xsl:variable name="n" select="position()"/>
          <tr class="account">
            <td class="serial"><xsl:value-of select="serial"/></td>
            <td><xsl:value-of select="network"/></td>
            <td><xsl:value-of select="code"/></td>
            <td><xsl:value-of select="server1"/><br/><xsl:value-of select="server2"/></td>
            <td><xsl:value-of select="contentpath"/></td>
            <td class="date"><xsl:value-of select="registrationdate"/></td>
            <td class="date"><xsl:value-of select="lastdownload"/></td>
            <td><xsl:value-of select="lastfilecount"/></td>
            <td class="date"><xsl:value-of select="nextdownload"/></td>
            <td>
              <form action="xaccount_cgi" method="get">
                <input type="hidden" name="cmd" value="delete{$n}"/>
                <input type="hidden" name="serial{$n}" value="{serial}"/>
                <input type="hidden" name="primaryserver{$n}" value="{server1}"/>
                <input type="hidden" name="secondaryserver{$n}" value="{server2}"/>
                <input type="hidden" name="code{$n}" value="{code}"/>
                <input type="hidden" name="network{$n}" value="{network}"/>
                <button type="submit" class="danger">Delete</button>
              </form>
            </td>
          </tr>
        </xsl:for-each>
      </tbody>
    </table>
    <form id="add-account" action="xaccount_cgi" method="get">
      <h3>Add an account</h3>
      <input type="hidden" name="cmd" value="make"/>
      <label class="field">Serial number <input type="text" name="serialAdd" value="QRVP-"/></label>
      <label class="field">Activation code <input type="text" name="codeAdd"/></label>
      <label class="field">Network <input type="text" name="networkAdd"/></label>
      <label class="field">Primary server <input type="text" name="primaryserverAdd"/></label>
      <label class="field">Backup server <input type="text" name="secondaryserverAdd"/></label>
      <button type="submit">Add account</button>
    </form>
  </xsl:template>

  <!-- The result of an account change: the JSON text, made readable by the
       script below where scripts run. -->
  <xsl:template match="success | error">
    <div class="notice {local-name()} result" data-type="{type}">
      <pre class="json"><xsl:value-of select="json"/></pre>
    </div>
    <script>
      (function () {
        var blocks = document.querySelectorAll('div.result');
        var block = blocks[blocks.length - 1];
        var pre = block.querySelector('pre.json');
        var result;
        try { result = JSON.parse(pre.textContent); } catch (e) { return; }
        var add = function (tag, text, cls) {
          var node = document.createElement(tag);
          node.textContent = text;
          if (cls) node.className = cls;
          block.appendChild(node);
          return node;
        };
        block.removeChild(pre);
        if (result.operation) add('p', result.operation, 'operation');
        add('p', result.msg || '', 'msg');
        if (result.resolution &amp;&amp; result.resolution.length) {
          add('p', 'What you can do:', 'advice');
          var list = add('ul', '', 'resolution');
          for (var i = 0; i &lt; result.resolution.length; i++) {
            var item = document.createElement('li');
            item.textContent = String(result.resolution[i]);
            list.appendChild(item);
          }
        }
      })();
    </script>
  </xsl:template>

  <!-- Settings: the values a save refused (with why) and the folder it
       made come first; the ranges are for the script pages. -->
  <xsl:template match="refused|created|range"/>
  <xsl:template match="settings">
    <h2>Settings</h2>
    <xsl:for-each select="../refused">
      <div class="notice error" role="alert" data-key="{@key}"><p class="msg"><xsl:value-of select="."/></p></div>
    </xsl:for-each>
    <xsl:for-each select="../created">
      <div class="notice success" role="status"><p class="msg">The folder <xsl:value-of select="."/> was created.</p></div>
    </xsl:for-each>
    <form id="settings-form" action="xconfig_cgi" method="get">
      <input type="hidden" name="cmd" value="set"/>
      <div class="field"><label for="showTrace">Show trace messages in the log</label>
        <input type="checkbox" id="showTrace" name="showTrace" value="on">
          <xsl:if test="show_trace = 'true'"><xsl:attribute name="checked">checked</xsl:attribute></xsl:if>
        </input></div>
      <div class="field"><label for="inbox_freq">Inbox frequency (minutes)</label>
        <input type="number" id="inbox_freq" name="inbox_freq" value="{inbox_freq}"/></div>
      <div class="field"><label for="final_file_path">Default content folder</label>
        <input type="text" id="final_file_path" name="final_file_path" value="{final_file_path}" size="50"/></div>
      <div class="field"><label for="port">Console port</label>
        <input type="number" id="port" name="port" value="{baseport}" data-current="{baseport}"/></div>
      <button type="submit">Save</button>
    </form>
    <script>
      // A new port is answered with a page that moves the browser; the
      // service sends it as HTML when the request says so.
      document.getElementById('settings-form').addEventListener('submit', function () {
        var port = document.getElementById('port');
        if (port.value !== port.getAttribute('data-current')) {
          var flag = document.createElement('input');
          flag.type = 'hidden';
          flag.name = 'basePortChanged';
          flag.value = 'true';
          this.appendChild(flag);
        }
      });
    </script>
    <h3>Other settings</h3>
    <table class="settings">
      <tr><th>Version</th><td><xsl:value-of select="version"/></td></tr>
      <tr><th>Delete expired files</th><td><xsl:value-of select="delete_files"/></td></tr>
      <tr><th>Overwrite files</th><td><xsl:value-of select="overwrite_files"/></td></tr>
      <tr><th>Confirm files</th><td><xsl:value-of select="confirm_files"/></td></tr>
      <tr><th>Download tasks</th><td><xsl:value-of select="numtasks"/></td></tr>
      <tr><th>Files at once</th><td><xsl:value-of select="max_sim_files"/></td></tr>
      <tr><th>Temporary folder</th><td><xsl:value-of select="temp_file_path"/></td></tr>
      <tr><th>Log file</th><td><xsl:value-of select="log_path"/></td></tr>
      <tr><th>Interface</th><td><xsl:value-of select="if"/></td></tr>
    </table>
  </xsl:template>

  <!-- Log -->
  <xsl:template match="log">
    <h2>Log</h2>
    <div class="toolbar">
      <a href="xlogs_cgi">Refresh</a>
      <a href="xlogs_cgi?purge=true">Empty the log</a>
    </div>
    <table class="listing" id="log">
      <thead><tr><th>Time</th><th>Level</th><th>Message</th></tr></thead>
      <tbody>
        <xsl:for-each select="entry">
          <tr class="entry level-{level}">
            <td class="date"><xsl:value-of select="date"/></td>
            <td><xsl:value-of select="level"/></td>
            <td class="msg"><xsl:value-of select="msg"/></td>
          </tr>
        </xsl:for-each>
      </tbody>
    </table>
  </xsl:template>
</xsl:stylesheet>
